/*
 * Holds one JSON text under a mutex so threads can replace it and read it whole.
 */
#include "gateway/http/uStoreProfile.h"

void TStoreProfile::Set(std::string jsonText) {
  std::lock_guard lock(FLock);
  FJson = std::move(jsonText);
}

std::string TStoreProfile::Get() const {
  std::lock_guard lock(FLock);
  return FJson;
}
