/*
 * Builds the staff-facing text about this computer's gateway instance and publishes it next to the
 * program. kStateLabels pairs each known state with its Chinese label, and both lookups search it
 * in order. InstanceStatusText writes CRLF-terminated lines, using the label and the view's
 * fields. WriteInstanceStatusFile stamps the text with the current local time and ignores any
 * exception from building or publishing it.
 */
#include "gateway/netfee/uInstanceStatusFile.h"

#include <array>
#include <utility>

#include "platform/uFiles.h"

namespace {

// Both lookups stop at the first matching name, so each state must appear only once.
constexpr std::array<std::pair<const char*, const char*>, 7> kStateLabels = {{
    {"active", "在用"},
    {"pending", "未启用（本店网关已绑定在另一台电脑）"},
    {"replaced", "已更换（本店已改用其他电脑，这台已停用）"},
    {"revoked", "已解绑（这台已停用）"},
    {"unknown", "正在向云端登记"},
    {"conflict", "实例冲突"},
    {"denied", "云端拒绝"},
}};

constexpr const char* kLineEnd = "\r\n";

}  // namespace

bool IsInstanceState(const std::string& state) {
  for (const auto& [name, label] : kStateLabels)
    if (state == name) return true;
  return false;
}

std::string InstanceStateLabel(const std::string& state) {
  for (const auto& [name, label] : kStateLabels)
    if (state == name) return label;
  return state;
}

std::string InstanceStatusText(const TInstanceStatusView& view, const TLocalDateTime& at) {
  std::string text;
  const auto line = [&text](const std::string& content) { text += content + kLineEnd; };
  line("门店网关实例状态（更新于 " + FormatLocalDateTime(at, false) + "）");
  line("");
  line("门店编号：" + view.NetBarId);
  line("本机电脑：" + view.ComputerName);
  // Without an instance id the text stops after the store and computer lines, so no state, pair
  // code or next step is written.
  if (view.Id.empty()) {
    line("状态：没有网关实例（state 目录无法写入，按旧版网关处理），请查看 logs 目录下的日志");
    return text;
  }
  // Only the first eight bytes of the id are shown; substr clamps, so a shorter id is shown whole.
  line("实例编号：" + view.Id.substr(0, 8));
  line("状态：" + InstanceStateLabel(view.State));
  line("识别码：" + view.PairCode + "（商户后台“门店机器 → 门店网关”里这台电脑旁显示同一个识别码）");
  if (!view.Message.empty()) line("说明：" + view.Message);
  line("");
  // Every state other than active, including an unlisted one, gets the rebinding instructions.
  if (view.State == "active")
    line("下一步：无需操作。");
  else
    line(
        "下一步：如要改用这台电脑，在商户后台“门店机器 → 门店网关”解绑原网关，或点这台的“改用这台”；约 30 "
        "秒内生效。");
  return text;
}

void WriteInstanceStatusFile(const std::filesystem::path& programDir, const TInstanceStatusView& view,
                             TFileSystem& files) {
  try {
    // catch (...) swallows every exception, including one thrown while the text is formatted, so a
    // status write never fails the caller.
    PublishFileAtomic(programDir / kInstanceStatusFileName, InstanceStatusText(view, LocalNow()), false, files);
  } catch (...) {
  }
}
