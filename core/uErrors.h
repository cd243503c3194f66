#pragma once
// The one base of the system's exceptions: a user-visible UTF-8 message plus a stable
// class name, because log lines print "class name: message".
#include <exception>
#include <stdexcept>
#include <string>

class EOrvane : public std::runtime_error {
 public:
  explicit EOrvane(const std::string& message) : std::runtime_error(message) {}
  virtual const char* ClassName() const noexcept { return "Exception"; }
};

// Declares an exception class `Name` deriving from `Base` whose ClassName() is "Name".
#define ORVANE_DECLARE_EXCEPTION(Name, Base)                          \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

// An operating-system call failed; the message carries the system's error text.
ORVANE_DECLARE_EXCEPTION(EOSError, EOrvane);

// Class name for log lines: ours report their own, anything else is a plain "Exception".
inline const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* ours = dynamic_cast<const EOrvane*>(&e)) return ours->ClassName();
  return "Exception";
}
