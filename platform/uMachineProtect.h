#pragma once
// Machine-bound protection of small secrets (the gateway instance file): data sealed here
// can be opened again only on the same machine. It is sealed with AES-256-GCM under a
// 32-byte machine key that lives in an owner-only file in a machine-wide folder, created
// with fresh random bytes on first use. A label chosen by the caller ("entropy") is bound
// in as associated data, so data sealed under one label never opens under another.
//
// The machine's identity ("MachineGuid") is the content of /etc/machine-id.
//
// Both locations are injectable: tests point them into a temporary folder to act as
// "another machine" without touching the real key or id. Every member is safe to call
// from any thread; two processes creating the key at once end up with the same key.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/uErrors.h"

// Sealed data that does not open: another machine's key, another label, a damaged or
// foreign blob.
ORVANE_DECLARE_EXCEPTION(EMachineProtectError, EOrvane);

struct TMachineProtectPaths {
  // Holds the key file "machine-key"; created owner-only (0700) when missing.
  std::filesystem::path KeyDirectory = "/var/lib/orvane";
  std::filesystem::path MachineIdFile = "/etc/machine-id";
};

class TMachineProtect {
 public:
  explicit TMachineProtect(TMachineProtectPaths paths = {});
  TMachineProtect(const TMachineProtect&) = delete;
  TMachineProtect& operator=(const TMachineProtect&) = delete;

  // Seals `plain` under the machine key with `entropy` as associated data; the key is
  // created on first use. Raises EOSError when the key cannot be read or created,
  // EMachineProtectError when the key file is damaged.
  std::string Protect(std::string_view plain, std::string_view entropy) const;
  // Opens what Protect sealed with the same label on this machine. Raises
  // EMachineProtectError when it does not open, EOSError when the key is unreachable.
  std::string Unprotect(std::string_view sealed, std::string_view entropy) const;

  // The machine id, trimmed and lower-cased; "" when it cannot be read.
  std::string MachineGuid() const;

  std::filesystem::path KeyFile() const;

 private:
  // The 32 key bytes, created when the file does not exist yet.
  std::string LoadOrCreateKey() const;

  TMachineProtectPaths FPaths;
};
