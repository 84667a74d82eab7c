#pragma once

// The server's side of the MySQL client/server protocol, as far as a scripted peer needs
// it: framed packets, the handshake, OK, EOF and length-encoded values, and a loopback
// listener. No test framework here: the fuzz targets use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::testing {

namespace mysql_wire {

// One session's packets; Send buffers, Flush writes.
class Packets {
 public:
  explicit Packets(int fd) : fd_(fd) {}
  // Reads one client packet; false at the end or on a time-out.
  bool Read(std::string& payload) {
    unsigned char head[4];
    if (!Full(head, 4)) return false;
    size_t n = head[0] | head[1] << 8 | head[2] << 16;
    seq_ = static_cast<uint8_t>(head[3] + 1);
    payload.resize(n);
    return Full(payload.data(), n);
  }
  void Send(std::string_view payload) {
    std::string p;
    size_t n = payload.size();
    p.push_back(static_cast<char>(n & 0xff));
    p.push_back(static_cast<char>(n >> 8 & 0xff));
    p.push_back(static_cast<char>(n >> 16 & 0xff));
    p.push_back(static_cast<char>(seq_++));
    p.append(payload);
    out_ += p;
  }
  void Flush() {
    size_t at = 0;
    while (at < out_.size()) {
      ssize_t w = ::send(fd_, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    out_.clear();
  }

 private:
  bool Full(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
  uint8_t seq_ = 0;
  std::string out_;
};

inline void Int(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
inline void LenEnc(std::string& s, uint64_t v) {
  if (v < 251) {
    s.push_back(static_cast<char>(v));
  } else if (v < 65536) {
    s.push_back(static_cast<char>(0xfc));
    Int(s, v, 2);
  } else {
    s.push_back(static_cast<char>(0xfd));
    Int(s, v, 3);
  }
}
inline void LenStr(std::string& s, std::string_view v) {
  LenEnc(s, v.size());
  s.append(v);
}

inline std::string OK(uint16_t status = 2) {
  std::string p(1, '\0');
  LenEnc(p, 0);
  LenEnc(p, 0);
  Int(p, status, 2);
  Int(p, 0, 2);
  return p;
}
inline std::string EOFPacket(uint16_t status) {
  std::string p(1, static_cast<char>(0xfe));
  Int(p, 0, 2);
  Int(p, status, 2);
  return p;
}

// A protocol 10 handshake offering the native password method, the client's answer read
// and accepted.
inline bool SendHandshake(Packets& io, std::string_view version) {
  std::string p(1, '\x0a');
  p += version;
  p.push_back('\0');
  Int(p, 7, 4);
  p += "abcdefgh";
  p.push_back('\0');
  // protocol 4.1, secure connection, plugin auth, transactions, multi-results.
  uint32_t caps = 0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000;
  Int(p, caps & 0xffff, 2);
  p.push_back(45);
  Int(p, 2, 2);
  Int(p, caps >> 16, 2);
  p.push_back(21);
  p.append(10, '\0');
  p += "ijklmnopqrst";
  p.push_back('\0');
  p += "mysql_native_password";
  p.push_back('\0');
  io.Send(p);
  io.Flush();
  std::string reply;
  if (!io.Read(reply)) return false;
  io.Send(OK());
  io.Flush();
  return true;
}

// A column definition of the text and binary protocols.
inline std::string ColumnDefinition(std::string_view name, uint16_t charset, uint32_t length, uint8_t type,
                                    uint16_t flags = 0, uint8_t decimals = 0) {
  std::string p;
  LenStr(p, "def");
  LenStr(p, "db");
  LenStr(p, "t");
  LenStr(p, "t");
  LenStr(p, name);
  LenStr(p, "c");
  p.push_back(0x0c);
  Int(p, charset, 2);
  Int(p, length, 4);
  p.push_back(static_cast<char>(type));
  Int(p, flags, 2);
  p.push_back(static_cast<char>(decimals));
  Int(p, 0, 2);
  return p;
}

}  // namespace mysql_wire

// A listening socket on 127.0.0.1 with a port of the system's choice; -1 on failure.
inline int LoopbackListener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace zarn::testing
