#pragma once
// The smallest LAN of the namespace tests: the gateway namespace "gw" (10.213.1.1) and a
// seat namespace "seat" (10.213.1.2) on one veth link. 10.213.1.77 is an address nobody
// holds. Skips the test where namespaces cannot be created.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/uNetNamespace.h"

class TGatewayAndSeatLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TNetNamespaceLab::Available()) GTEST_SKIP() << TNetNamespaceLab::Unavailable();
    Lab = std::make_unique<TNetNamespaceLab>();
    Gateway = Lab->AddNamespace("gw");
    Seat = Lab->AddNamespace("seat");
    Link = Lab->Connect(Gateway, "10.213.1.1/24", Seat, "10.213.1.2/24");
  }

  std::unique_ptr<TNetNamespaceLab> Lab;
  std::string Gateway, Seat;
  TVethLink Link;
};
