// The workbench service alone in a process of its own, for tests that must end it
// the hard way: serves the data folder given as the first argument on a free
// loopback port and writes "host:port" to the file named by the second.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "workbench/service.h"

namespace {

const zarn::workbench::Asset kAssets[] = {
    {"index.html", "<!doctype html><html><head><title>Zarn</title></head><body></body></html>", ""},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  zarn::workbench::Options o;
  o.DataDir = argv[1];
  o.Assets = zarn::workbench::AssetTable(kAssets);
  o.Version = "1.0.5";
  auto server = zarn::workbench::Server::New(o);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  auto bound = (*server)->Listen("127.0.0.1:0");
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().message().c_str());
    return 1;
  }
  const std::string file = argv[2], partial = file + ".part";
  {
    std::ofstream out(partial);
    out << *bound;
  }
  if (std::rename(partial.c_str(), file.c_str()) != 0) return 1;
  (void)(*server)->Serve();
  return 0;
}
