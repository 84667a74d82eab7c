#include "domain/opengauss_sparse.h"

#include "domain/engine.h"

namespace zarn::domain {

namespace {
// Two blanks between "mr" and "release": the server prints it so.
constexpr std::string_view kOpenGaussSparseVersion =
    "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled at 2025-03-21 18:39:45 commit 0 last mr  release";
static_assert(kOpenGaussSparseVersion.size() == 99);
}  // namespace

bool OpenGaussSparseBaseline(std::string_view engine, std::string_view mode, std::string_view version) {
  return parseEngine(engine) == Engine::openGauss && mode == "A" && version == kOpenGaussSparseVersion;
}

}  // namespace zarn::domain
