#pragma once
// The optional heartbeat fields of a seat, cleaned: each function trims its argument and
// returns it when it has the allowed form, else "" (the caller then keeps what it had).
#include <string>

// Default gateway of the seat: at most 45 characters, each a hex digit, "." or ":".
std::string CleanNetGateway(const std::string& text);
// Seat boot time "yyyy-mm-dd hh:nn:ss": 19 characters, digits apart from the separators.
std::string CleanBootAt(const std::string& text);
// Seat client version: at most 16 characters, each a digit or ".".
std::string CleanVersion(const std::string& text);
