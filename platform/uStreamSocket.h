#pragma once
// TCP stream sockets with blocking I/O, for a server that serves each connection start to
// end on one thread. Any number of threads may block in Accept on one listener at once: the
// system hands each incoming connection to exactly one of them, so no thread has to pass
// accepted connections on to another.
//
// Connected sockets are plain handles. The functions on them are safe to call from any
// thread while the handle stays open; SocketShutdown from another thread is how a blocked
// receive or send is ended early. Closing must not race with any other call on the handle.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/uErrors.h"

using TSocketHandle = int64_t;

// One connection as Accept returns it. Addresses are numeric text ("192.168.1.20",
// "::ffff:127.0.0.1", "fe80::1%eth0").
struct TAcceptedSocket {
  TSocketHandle Handle = -1;
  std::string PeerIP;
  uint16_t PeerPort = 0;
  std::string LocalIP;
  uint16_t LocalPort = 0;
};

enum class TAcceptFailure {
  Retry,      // the attempt failed on the client's side (aborted, interrupted): try at once
  Exhausted,  // out of descriptors or memory: try again after a pause
  Unblocked,  // Unblock was called: stop accepting
};

class TListenSocket {
 public:
  // Binds `address` (numeric IPv4 or IPv6; "::" also takes IPv4 as mapped addresses) on
  // `port` (0 = any free port) with address reuse, and listens with a queue of `backlog`.
  // Raises EOSError "bind ADDRESS:PORT: <system text>" (for example "Address already in
  // use") when the address is invalid or cannot be bound.
  TListenSocket(const std::string& address, uint16_t port, int backlog);
  ~TListenSocket();  // closes; no thread may be inside Accept any more
  TListenSocket(const TListenSocket&) = delete;
  TListenSocket& operator=(const TListenSocket&) = delete;

  uint16_t Port() const { return FPort; }
  // Blocks until a connection arrives and returns it (blocking, close-on-exec), or returns
  // none and says why in `failure`. Any thread, concurrently.
  std::optional<TAcceptedSocket> Accept(TAcceptFailure& failure);
  // Wakes every thread blocked in Accept; every later Accept returns Unblocked at once.
  // Any thread.
  void Unblock();
  // With `seconds` > 0, the system hands a connection to Accept only once its first bytes
  // have arrived, or, when it stays silent, after about that long: no thread in Accept is
  // woken for a client that has not spoken yet. 0 hands every connection over as soon as
  // it is established. Applies to connections completed afterwards. Any thread; false
  // when the system refused.
  bool DeferAccept(int seconds);

 private:
  int FDescriptor = -1;
  uint16_t FPort = 0;
  std::string FLocalIP;  // the bound address as Accept reports it; empty for a wildcard
};

// Reads between 1 and `size` bytes, blocking until some arrive. Returns 0 with `error`
// clear at the end of the stream, 0 with `error` set on failure.
size_t SocketReceive(TSocketHandle socket, void* data, size_t size, std::error_code& error);

struct TSocketBuffer {
  const void* Data;
  size_t Size;
};
// Sends from `count` buffers in order, blocking until at least one byte went out. Returns
// the bytes sent, or 0 with `error` set on failure (a vanished peer never raises a signal).
size_t SocketSend(TSocketHandle socket, const TSocketBuffer* buffers, size_t count, std::error_code& error);

// Sends up to `count` bytes of the open regular file `file` (a system file handle, such
// as a Beast file's native handle), starting at byte `offset`, straight from the file
// system without copying them through the caller. Blocks until at least one byte went
// out. Returns the bytes sent (0 at the end of the file), or 0 with `error` set on failure
// (a vanished peer never raises a signal).
size_t SocketSendFile(TSocketHandle socket, intptr_t file, uint64_t offset, size_t count, std::error_code& error);

// Ends both directions: blocked and later receives and sends fail at once.
void SocketShutdown(TSocketHandle socket);
// Ends only the sending direction: the peer sees the end of the stream.
void SocketShutdownSend(TSocketHandle socket);
void SocketClose(TSocketHandle socket);

// True when the peer has gone: it sent FIN or RST, or the socket was shut down or failed.
// Bytes the peer sent and nobody has read yet neither hide that nor get consumed.
// False while the connection stands, and when the question cannot be answered.
bool SocketPeerGone(TSocketHandle socket);

// Tells which of many connected sockets have lost their peer (FIN, RST, a local shutdown),
// without reading from them and without a thread per socket: the way to notice a vanished
// client of a long-held request at once instead of asking every socket again and again.
// Add, Remove and Interrupt may be called from any thread while one thread is in Wait.
class TPeerGoneWatch {
 public:
  TPeerGoneWatch();  // raises EOSError when the system refuses
  ~TPeerGoneWatch();
  TPeerGoneWatch(const TPeerGoneWatch&) = delete;
  TPeerGoneWatch& operator=(const TPeerGoneWatch&) = delete;

  // Starts watching `socket`; `token` comes out of Wait once, when its peer is gone (at
  // once when it already is). Raises EOSError when the socket cannot be watched.
  void Add(TSocketHandle socket, uint64_t token);
  // Stops watching; call it before the socket is closed.
  void Remove(TSocketHandle socket);
  // Blocks until some watched peer is gone or Interrupt was called; returns the tokens of
  // the peers found gone (none after an interruption).
  std::vector<uint64_t> Wait();
  // Makes the current (or the next) Wait return.
  void Interrupt();

 private:
  int FPoll = -1;
  int FInterrupt = -1;
};
