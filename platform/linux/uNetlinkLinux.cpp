/*
 * Asks the kernel over rtnetlink for neighbour, route and link facts. Each public call builds a
 * TRequest (header, fixed body, attributes), opens its own TSocket and runs one Transact. Transact
 * sends the request and passes each answer that carries its sequence number to a callback. The
 * callbacks read fixed bodies and walk attributes with ForEachAttribute. A nonzero Transact
 * result, including one second of silence, makes the call return an empty answer.
 */
#include "platform/linux/uNetlinkLinux.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace netlink {
namespace {

constexpr int kAnswerWaitMs = 1000;

// One request message with room for a few attributes after its fixed body.
class TRequest {
 public:
  // The buffer starts zeroed, so fields not set here, such as the sequence and port id, stay 0
  // until Transact stamps the sequence.
  TRequest(uint16_t type, uint16_t flags, size_t bodySize) {
    Header().nlmsg_type = type;
    Header().nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    Header().nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodySize));
  }

  nlmsghdr& Header() { return *reinterpret_cast<nlmsghdr*>(FBytes); }
  template <typename T>
  T& Body() {
    return *static_cast<T*>(NLMSG_DATA(&Header()));
  }

  // Appends at the aligned end of the message and grows nlmsg_len by the aligned attribute length.
  // For example, a 4-byte address takes RTA_LENGTH(4) = 8 bytes.
  void AddAttribute(uint16_t type, const void* data, size_t size) {
    auto* attr = reinterpret_cast<rtattr*>(FBytes + NLMSG_ALIGN(Header().nlmsg_len));
    attr->rta_type = type;
    attr->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attr), data, size);
    Header().nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(Header().nlmsg_len) + RTA_ALIGN(attr->rta_len));
  }

 private:
  alignas(nlmsghdr) char FBytes[256]{};
};

class TSocket {
 public:
  TSocket() : FFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~TSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  // Sends `request` and hands every answer message to `onMessage`. Returns 0, or -errno
  // when the kernel refused or the exchange failed.
  int Transact(TRequest& request, const std::function<void(const nlmsghdr&)>& onMessage) {
    if (FFd < 0) return -errno;
    // One counter is shared by all sockets, so each request in the process gets its own number
    // until the counter wraps.
    static std::atomic<uint32_t> nextSequence{1};
    const uint32_t sequence = nextSequence++;
    request.Header().nlmsg_seq = sequence;
    // A zeroed sockaddr_nl, whose port id is 0, addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(FFd, &request.Header(), request.Header().nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return -errno;
    }
    // A dump ends only at NLMSG_DONE. Other requests end at the first answer without NLM_F_MULTI.
    const bool dump = (request.Header().nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // On the heap: a thread-local array would stay resident in every thread of the process.
    constexpr size_t kBufferBytes = 65536;
    // Kept as nlmsghdr elements so the buffer has the header's alignment.
    std::vector<nlmsghdr> storage(kBufferBytes / sizeof(nlmsghdr));
    char* const buffer = reinterpret_cast<char*>(storage.data());
    for (;;) {
      pollfd wait{FFd, POLLIN, 0};
      // No answer within kAnswerWaitMs (1000 ms), or a poll error, ends the exchange with
      // -ETIMEDOUT.
      if (::poll(&wait, 1, kAnswerWaitMs) <= 0) return -ETIMEDOUT;
      const ssize_t got = ::recv(FFd, buffer, kBufferBytes, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -errno;
      size_t left = static_cast<size_t>(got);
      for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
        // Skips messages that belong to other exchanges.
        if (msg->nlmsg_seq != sequence) continue;
        if (msg->nlmsg_type == NLMSG_DONE) return 0;
        // An acknowledgement is an NLMSG_ERROR with error 0, so a request sent with NLM_F_ACK
        // returns 0 here. A refusal carries a negative errno, and a message too short for nlmsgerr
        // yields -EIO.
        if (msg->nlmsg_type == NLMSG_ERROR) {
          if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EIO;
          return static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
        }
        onMessage(*msg);
        if (!dump && (msg->nlmsg_flags & NLM_F_MULTI) == 0) return 0;
      }
    }
  }

 private:
  int FFd;
};

// Calls `onAttribute` for each attribute after the fixed body of `msg`.
void ForEachAttribute(const nlmsghdr& msg, size_t bodySize, const std::function<void(const rtattr&)>& onAttribute) {
  // A message too short for its fixed body yields no calls. RTA_OK stops at the first attribute
  // whose length does not fit in the bytes left.
  if (msg.nlmsg_len < NLMSG_LENGTH(bodySize)) return;
  auto* attr = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&msg)) + NLMSG_ALIGN(bodySize));
  auto left = static_cast<unsigned int>(msg.nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(bodySize)));
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) onAttribute(*attr);
}

size_t PayloadSize(const rtattr& attr) { return RTA_PAYLOAD(&attr); }

TRequest NeighbourRequest(uint16_t type, uint16_t flags, int ifIndex, uint32_t addr) {
  TRequest request(type, flags, sizeof(ndmsg));
  request.Body<ndmsg>().ndm_family = AF_INET;
  request.Body<ndmsg>().ndm_ifindex = ifIndex;
  request.AddAttribute(NDA_DST, &addr, sizeof addr);
  return request;
}

}  // namespace

std::vector<TNeighbour> NeighboursOf(uint32_t addr) {
  std::vector<TNeighbour> found;
  // Dumps the whole IPv4 neighbour table and keeps entries whose NDA_DST equals addr. A failed
  // dump discards even the entries already collected.
  TRequest request(RTM_GETNEIGH, NLM_F_DUMP, sizeof(ndmsg));
  request.Body<ndmsg>().ndm_family = AF_INET;
  TSocket socket;
  const int result = socket.Transact(request, [&](const nlmsghdr& msg) {
    if (msg.nlmsg_type != RTM_NEWNEIGH || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(&msg));
    if (entry->ndm_family != AF_INET) return;
    bool sameAddress = false;
    // Entries without NDA_DST never match. The link address is filled only when NDA_LLADDR is
    // present.
    TNeighbour neighbour{entry->ndm_ifindex, entry->ndm_state, {}};
    ForEachAttribute(msg, sizeof(ndmsg), [&](const rtattr& attr) {
      const auto* data = static_cast<const uint8_t*>(RTA_DATA(&attr));
      if (attr.rta_type == NDA_DST && PayloadSize(attr) == sizeof addr) {
        sameAddress = std::memcmp(data, &addr, sizeof addr) == 0;
      } else if (attr.rta_type == NDA_LLADDR) {
        neighbour.LinkAddress.assign(data, data + PayloadSize(attr));
      }
    });
    if (sameAddress) found.push_back(std::move(neighbour));
  });
  if (result != 0) return {};
  return found;
}

bool DeleteNeighbour(int ifIndex, uint32_t addr) {
  TRequest request = NeighbourRequest(RTM_DELNEIGH, NLM_F_ACK, ifIndex, addr);
  TSocket socket;
  return socket.Transact(request, [](const nlmsghdr&) {}) == 0;
}

bool ResolveNeighbour(int ifIndex, uint32_t addr) {
  // NTF_USE asks the kernel to use the entry as if a packet were waiting for it: it is
  // created when missing and a resolution starts, without sending any payload.
  TRequest request = NeighbourRequest(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, ifIndex, addr);
  request.Body<ndmsg>().ndm_state = NUD_NONE;
  request.Body<ndmsg>().ndm_flags = NTF_USE;
  TSocket socket;
  return socket.Transact(request, [](const nlmsghdr&) {}) == 0;
}

std::optional<TRouteHop> RouteTo(uint32_t addr) {
  // A non-dump RTM_GETROUTE with a /32 destination asks for the single route the kernel would use
  // for addr.
  TRequest request(RTM_GETROUTE, 0, sizeof(rtmsg));
  request.Body<rtmsg>().rtm_family = AF_INET;
  request.Body<rtmsg>().rtm_dst_len = 32;
  request.AddAttribute(RTA_DST, &addr, sizeof addr);
  std::optional<TRouteHop> hop;
  TSocket socket;
  const int result = socket.Transact(request, [&](const nlmsghdr& msg) {
    if (msg.nlmsg_type != RTM_NEWROUTE || msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&msg));
    if (route->rtm_type != RTN_UNICAST) return;
    // OnLink starts true and any RTA_GATEWAY clears it. Routes without RTA_OIF keep IfIndex 0 and
    // are ignored, as are routes that are not unicast.
    TRouteHop found{0, true};
    ForEachAttribute(msg, sizeof(rtmsg), [&](const rtattr& attr) {
      if (attr.rta_type == RTA_OIF && PayloadSize(attr) == sizeof(int)) {
        std::memcpy(&found.IfIndex, RTA_DATA(&attr), sizeof(int));
      } else if (attr.rta_type == RTA_GATEWAY) {
        found.OnLink = false;
      }
    });
    if (found.IfIndex > 0) hop = found;
  });
  if (result != 0) return std::nullopt;
  return hop;
}

std::map<int, std::string> LinkKinds() {
  std::map<int, std::string> kinds;
  // AF_UNSPEC dumps every link.
  TRequest request(RTM_GETLINK, NLM_F_DUMP, sizeof(ifinfomsg));
  request.Body<ifinfomsg>().ifi_family = AF_UNSPEC;
  TSocket socket;
  const int result = socket.Transact(request, [&](const nlmsghdr& msg) {
    if (msg.nlmsg_type != RTM_NEWLINK || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const int index = static_cast<const ifinfomsg*>(NLMSG_DATA(&msg))->ifi_index;
    ForEachAttribute(msg, sizeof(ifinfomsg), [&](const rtattr& attr) {
      // IFLA_LINKINFO nests further attributes, and only IFLA_INFO_KIND is read. strnlen bounds
      // the text by its payload, which drops the trailing NUL.
      if (attr.rta_type != IFLA_LINKINFO) return;
      auto* inner = static_cast<const rtattr*>(RTA_DATA(&attr));
      auto left = static_cast<unsigned int>(PayloadSize(attr));
      for (; RTA_OK(inner, left); inner = RTA_NEXT(inner, left)) {
        if (inner->rta_type != IFLA_INFO_KIND) continue;
        const char* text = static_cast<const char*>(RTA_DATA(inner));
        kinds[index] = std::string(text, strnlen(text, PayloadSize(*inner)));
      }
    });
  });
  if (result != 0) return {};
  return kinds;
}

}  // namespace netlink
