// The workbench service with a signed update on offer, for the settings page's tests: an
// HTTPS update server on loopback (its own CA), a manifest signed for 1.0.6 and its release
// file, and the built front-end read from a folder. Prints one JSON line with the service's
// address and the offline files, then serves until its standard input closes.
//   zarn_update_page_service <front-end folder> <data folder>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "update/update_support.h"
#include "workbench/assets.h"
#include "workbench/service.h"
#include "workbench/service_impl.h"

namespace {

using namespace zarn;
namespace fs = std::filesystem;

constexpr const char* kStable = "/zarn2/channels/stable.json";
constexpr const char* kContent = "release bytes of 1.0.6";

std::string JsonText(const std::string& s) { return json::Write(json::Value(s)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zarn_update_page_service <front-end folder> <data folder>\n";
    return 2;
  }
  try {
    update::testing::NoProxies();
    update::testing::TempFolder dir;
    update::testing::TestCA ca(dir);
    update::testing::LoopbackServer tls(dir, &ca);
    update::testing::Ed25519Key key;

    update::Manifest m = update::testing::MakeManifest(timeutil::Now(), "1.0.6", std::string(update::ReleaseOS()),
                                                       std::string(update::ReleaseArch()), kContent);
    m.Sequence = 7;
    const std::string envelope = update::testing::SignedEnvelope(key, json::Encode(m));
    tls.PutFile("m.json", envelope);
    tls.PutFile("artifact.bin", kContent);
    tls.SetRoutes(std::string("{\"") + kStable + "\": {\"file\": \"m.json\"}, \"/" + m.Artifacts[0].Path +
                  "\": {\"file\": \"artifact.bin\"}}");

    // The same release as offline files, under the names a user would pick.
    const fs::path offline = fs::path(dir.path()) / "offline";
    fs::create_directory(offline);
    const std::string manifestFile = (offline / "manifest.json").string();
    const std::string artifactFile = (offline / m.Artifacts[0].Filename).string();
    update::testing::WriteAll(manifestFile, envelope);
    update::testing::WriteAll(artifactFile, kContent);

    // The front-end as built: every file of the folder under its relative name.
    std::deque<std::string> names, contents;
    std::vector<workbench::Asset> assets;
    for (const auto& entry : fs::recursive_directory_iterator(argv[1])) {
      if (!entry.is_regular_file()) continue;
      names.push_back(fs::relative(entry.path(), argv[1]).generic_string());
      contents.push_back(update::testing::ReadAll(entry.path().string()));
      assets.push_back({names.back(), contents.back(), ""});
    }

    workbench::Options o;
    o.DataDir = argv[2];
    o.Assets = workbench::AssetTable(assets);
    o.Version = "1.0.5";
    o.ManifestURL = tls.Origin("https") + kStable;
    o.UpdatePublicKey = text::HexEncode(key.Public());
    o.Args = {"--window", "x"};
    auto server = workbench::Server::New(o);
    if (!server) throw std::runtime_error("service: " + server.error().message());
    (*server)->impl().updateClient = update::Client{ca.caFile};
    auto bound = (*server)->Listen("127.0.0.1:0");
    if (!bound) throw std::runtime_error("listen: " + bound.error().message());
    std::thread serving([&] { (void)(*server)->Serve(); });

    std::cout << "{\"address\":" << JsonText(*bound) << ",\"manifest\":" << JsonText(manifestFile)
              << ",\"artifact\":" << JsonText(artifactFile) << ",\"filename\":" << JsonText(m.Artifacts[0].Filename)
              << "}" << std::endl;
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    (void)(*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    serving.join();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zarn_update_page_service: " << e.what() << "\n";
    return 1;
  }
}
