#pragma once
// The store's confirmed web origin: every address the cloud hands out for the store (shop
// entry, cashier entry) must lie on it. An origin is "https://" + lower-case host, plus
// ":" + port only when a port other than 443 was given.
#include <string>
#include <string_view>

class TStoreProfile;

// The origin form of `text` (an empty text is replaced by `serverUrl` first). Raises
// EOrvane with one of "云端返回的网站地址无效", "云端网站地址须为纯根地址",
// "云端网站主机名无效", "云端网站必须使用HTTPS", "云端网站端口无效" (checked in that order).
std::string NormalizeWebOrigin(std::string_view text, std::string_view serverUrl);

// The origin of the store's confirmed profile when it is confirmed for `netBarId`
// (ignoring case) and names a web origin. Raises EGatewayOriginPending
// "本店网站地址暂未通过核验，请稍后重试" when that origin does not normalise, and
// "正在核实本店网站地址，请稍后重试" in every other case (no profile yet, unconfirmed,
// another store, no origin, not a JSON object).
std::string CurrentWebOrigin(const TStoreProfile& profile, std::string_view netBarId, std::string_view serverUrl);

// True when `url` is an entry address on `origin` under `prefix` ("/shop" or "/cashier";
// any other prefix gives false): printable ASCII without "\" or "#", no user information,
// an authority that normalises to exactly `origin`, and a path without "%", ".." or "//"
// that equals the prefix or continues it with "/". Never raises.
bool IsEntryUnderOrigin(std::string_view origin, std::string_view url, std::string_view prefix);
