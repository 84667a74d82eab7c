// The service tests' cut proxy as a process of its own, for the page tests: forwards a loopback
// port to a PostgreSQL or MySQL server, prints that port on one line, and then reads commands
// from its standard input, one a line, until it closes:
//   after    drop the link right after the next COMMIT has gone on
//   before   drop the link instead of forwarding the next COMMIT
// Each command is answered with "armed". At the end of input it prints how often a cut fired.
//   zarn_cut_proxy <postgres|mysql> <host> <port>

#include <iostream>
#include <string>

#include "support/cut_proxy.h"

int main(int argc, char** argv) {
  using zarn::testing::CutProxy;
  if (argc != 4) {
    std::cerr << "usage: zarn_cut_proxy <postgres|mysql> <host> <port>\n";
    return 2;
  }
  const std::string protocol = argv[1];
  if (protocol != "postgres" && protocol != "mysql") {
    std::cerr << "zarn_cut_proxy: unknown protocol " << protocol << "\n";
    return 2;
  }
  int port = 0;
  try {
    port = std::stoi(argv[3]);
  } catch (...) {
    std::cerr << "zarn_cut_proxy: bad port " << argv[3] << "\n";
    return 2;
  }
  CutProxy proxy(protocol == "postgres" ? CutProxy::Protocol::Postgres : CutProxy::Protocol::MySQL, argv[2], port);
  if (proxy.port() == 0) {
    std::cerr << "zarn_cut_proxy: cannot listen\n";
    return 1;
  }
  std::cout << proxy.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "after") {
      proxy.arm(CutProxy::Cut::AfterCommit);
    } else if (line == "before") {
      proxy.arm(CutProxy::Cut::BeforeCommit);
    } else {
      std::cout << "unknown " << line << std::endl;
      continue;
    }
    std::cout << "armed" << std::endl;
  }
  std::cout << "fired " << proxy.fired() << std::endl;
  return 0;
}
