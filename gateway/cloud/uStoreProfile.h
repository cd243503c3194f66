#pragma once
// The latest confirmed profile of the store as the cloud last stated it: the JSON text of
// an object with "confirmed" (boolean), "store" (text) and "web_origin" (text). The
// identity hello and the net-fee exchange replace it; the web-origin checks read it, on
// nearly every request, so it is parsed once when it is set.
// Safe for concurrent use.
#include <optional>
#include <string>

#include "core/uMutex.h"

class TJsonValue;

// The members of the profile; a text that is no JSON object, or a member missing or of
// another type, leaves the defaults (not confirmed, empty texts).
struct TStoreProfileFields {
  bool Confirmed = false;
  std::string Store;
  std::string WebOrigin;
};

class TStoreProfile {
 public:
  TStoreProfile() = default;
  TStoreProfile(const TStoreProfile&) = delete;
  TStoreProfile& operator=(const TStoreProfile&) = delete;

  void Set(std::string jsonText);
  // The text last set; "" before the first Set.
  std::string Get() const;
  TStoreProfileFields Fields() const;

 private:
  mutable TMutex FLock;
  std::string FJson GUARDED_BY(FLock);
  TStoreProfileFields FFields GUARDED_BY(FLock);
};

// The "store_profile" member of a signed cloud answer (the identity hello, the net-fee
// exchange) as the text TStoreProfile::Set takes: {"confirmed": boolean, "store": text,
// "web_origin": text} rebuilt in that order, or nothing when the member is absent or of
// another shape.
std::optional<std::string> StoreProfileText(const TJsonValue& answer);
