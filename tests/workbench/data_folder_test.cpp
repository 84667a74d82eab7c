// The data folder as a hostile neighbour may have left it: planted links, loose modes,
// leftovers of killed runs, and a file system that fills up.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "workbench/updates.h"

namespace zarn::workbench::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// keeps the setuid, setgid and sticky bits besides the nine permission bits, so comparing with
// 0700 also fails when one of those is set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DataFolder, PlantedLinksAndLooseModes) {
  struct Case {
    std::string name;
    // Runs once both folders exist and before the repository is opened, so each case changes just
    // one thing in an otherwise valid, private data folder.
    std::function<void(const std::string& data, const std::string& outside)> plant;
    std::string error;  // part of the refusal; empty: opens
  } cases[] = {
      {"data folder writable by others", [](auto& d, auto&) { ::chmod(d.c_str(), 0777); }, "可被其他用户写入"},
      {"data folder writable by the group", [](auto& d, auto&) { ::chmod(d.c_str(), 0770); }, "可被其他用户写入"},
      {"plans is a link", [](auto& d, auto& o) { fs::create_symlink(o, d + "/plans"); }, "是符号链接"},
      {"files is a link", [](auto& d, auto& o) { fs::create_symlink(o, d + "/files"); }, "是符号链接"},
      {"snapshots is a link", [](auto& d, auto& o) { fs::create_symlink(o, d + "/snapshots"); }, "是符号链接"},
      {"workspace.json is a link",
       [](auto& d, auto& o) {
         // The link needs a real target with readable content, so that a refusal comes from the
         // link itself and not from a missing or broken file.
         WriteFile(o + "/other.json", "{\"eventId\":7}");
         fs::create_symlink(o + "/other.json", d + "/workspace.json");
       },
       "是符号链接"},
      {"loose sub-folders are narrowed",
       [](auto& d, auto&) {
         // The mode is set with chmod after creation because create_directory is subject to the
         // umask, which would usually take the write bits away again.
         for (const char* sub : {"/plans", "/files", "/snapshots"}) {
           fs::create_directory(d + sub);
           ::chmod((d + sub).c_str(), 0777);
         }
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string data = tmp.path + "/data", outside = tmp.path + "/outside";
    // Every case starts from mode 0700, set explicitly so the umask of the test run has no say.
    // Only the first two cases loosen it.
    fs::create_directory(data);
    ::chmod(data.c_str(), 0700);
    fs::create_directory(outside);
    c.plant(data, outside);
    auto repo = Repository::open(data);
    if (c.error.empty()) {
      ASSERT_TRUE(repo) << c.name << ": " << repo.error().message();
      // Opening both repairs the modes and keeps the folders: each one planted as 0777 must read
      // 0700 afterwards.
      for (const char* sub : {"/plans", "/files", "/snapshots"}) EXPECT_EQ(ModeOf(data + sub), 0700u) << c.name;
      continue;
    }
    ASSERT_FALSE(repo) << c.name;
    EXPECT_NE(repo.error().message().find(c.error), std::string::npos) << c.name << ": " << repo.error().message();
    // One entry is allowed because the workspace.json case puts other.json there itself.
    // Sub-folders or state files created through a planted link would show up here.
    EXPECT_TRUE(ListDir(outside).size() <= 1) << c.name;  // nothing was written through a link
  }
}

// Two findings are treated differently: a link in place of the update folder is refused, while a
// real folder with a loose mode is accepted and narrowed to 0700.
TEST(DataFolder, StagingRootMustBeOwnAndPrivate) {
  TempDir tmp;
  std::string data = tmp.path + "/data";
  fs::create_directory(data);
  fs::create_directory(tmp.path + "/shared");
  ::chmod((tmp.path + "/shared").c_str(), 0777);
  fs::create_symlink(tmp.path + "/shared", data + "/update");
  auto linked = stagingRoot(data);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("是符号链接"), std::string::npos) << linked.error().message();

  // fs::remove deletes the link and not the folder it points to, which frees the name for a real
  // directory.
  fs::remove(data + "/update");
  fs::create_directory(data + "/update");
  ::chmod((data + "/update").c_str(), 0777);
  auto loose = stagingRoot(data);
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(ModeOf(data + "/update"), 0700u);
}

// Moves the modification time back by the given hours, which lets a test present a file as old
// without waiting. With 3h the entry lies one hour past the two-hour limit used below.
void Age(const std::string& path, std::chrono::hours by) {
  auto t = fs::file_time_type::clock::now() - by;
  fs::last_write_time(path, t);
}

// Builds a folder with leftovers first and starts the service on it afterwards. The checks follow
// the constructor directly, so the cleaning has to be done by the time it returns.
TEST(DataFolder, LeftoversOfEarlierRunsAreRemovedAtStart) {
  TempDir tmp;
  std::string data = tmp.path + "/data";
  fs::create_directories(data + "/plans");
  fs::create_directories(data + "/update");
  ::chmod(data.c_str(), 0700);
  // These names have digits between ".zarn-" and ".tmp". The name with letters in that place,
  // .zarn-abc.tmp, must survive, so the prefix and suffix alone are not enough for removal.
  for (const char* name : {"/.zarn-12345.tmp", "/.zarn-9.tmp", "/plans/.zarn-77.tmp"}) WriteFile(data + name, "{");
  // Not ours: kept.
  for (const char* name : {"/.zarn-abc.tmp", "/notes.tmp", "/plans/p.json"}) WriteFile(data + name, "x");
  // A staged file past its two hours, one within them, and a link that is never followed.
  fs::create_directory(data + "/update/.zarn-update-old");
  WriteFile(data + "/update/.zarn-update-old/zarn.exe", std::string(1000, 'z'));
  Age(data + "/update/.zarn-update-old/zarn.exe", 3h);
  // The folder is aged last: creating zarn.exe inside it sets the folder's own modification time
  // to now, which would undo an earlier ageing.
  Age(data + "/update/.zarn-update-old", 3h);
  fs::create_directory(data + "/update/.zarn-update-new");
  WriteFile(data + "/update/.zarn-update-new/zarn.exe", "z");
  fs::create_directory(tmp.path + "/elsewhere");
  WriteFile(tmp.path + "/elsewhere/keep", "k");
  fs::create_symlink(tmp.path + "/elsewhere", data + "/update/.zarn-update-link");
  // A second link sits inside a staged folder that is kept, so a walk through the sub-folders
  // meets a link as well as one at the top level.
  fs::create_symlink(tmp.path + "/elsewhere", data + "/update/.zarn-update-new/link");

  Service s({}, data);
  for (const char* gone : {"/.zarn-12345.tmp", "/.zarn-9.tmp", "/plans/.zarn-77.tmp", "/update/.zarn-update-old"}) {
    EXPECT_FALSE(Exists(data + gone)) << gone;
  }
  for (const char* kept : {"/.zarn-abc.tmp", "/notes.tmp", "/plans/p.json", "/update/.zarn-update-new/zarn.exe",
                           "/update/.zarn-update-link"}) {
    EXPECT_TRUE(Exists(data + kept)) << kept;
  }
  // Both links lead to this file. If the cleaning had followed either one and deleted there, the
  // content would be gone.
  EXPECT_EQ(ReadFile(tmp.path + "/elsewhere/keep"), "k");
}

TEST(DataFolder, SupersededStagedFilesAreRemoved) {
  Service s;
  auto root = stagingRoot(s.dir);
  ASSERT_TRUE(root);
  // Creates a folder named after the sequence, puts a file in it and reports it as the result of a
  // staging run. Returns the folder so the caller can check whether it outlives later calls.
  auto stage = [&](uint64_t sequence) {
    std::string folder = *root + "/.zarn-update-" + std::to_string(sequence);
    fs::create_directory(folder);
    WriteFile(folder + "/zarn.exe", "z");
    update::Available release;
    release.Sequence = sequence;
    release.Artifact.Filename = "zarn.exe";
    EXPECT_TRUE(s.impl().stageResult("local", folder + "/zarn.exe", release));
    return folder;
  };
  std::string first = stage(5);
  // Both calls name the same folder, .zarn-update-5. The second create_directory finds it there
  // and returns false without throwing, and the file is written anew.
  std::string again = stage(5);  // the same sequence staged twice: both stay
  EXPECT_TRUE(Exists(first));
  std::string newer = stage(6);
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(again));
  EXPECT_TRUE(Exists(newer + "/zarn.exe"));
  // The list of staged updates is read under the mutex of the object that holds it. After
  // sequences 5, 5 and 6 a single entry, the one for 6, may remain.
  std::lock_guard lock(s.inside().mu());
  EXPECT_EQ(s.inside().stagedUpdates().size(), 1u);
}

// A data folder on a small file system of its own, filled up on demand; or, where no
// file system can be mounted, a folder that cannot be written.
class FullDisk {
 public:
  // The mount is tried only as root, since && stops at the first false operand. Its size of 2 MiB
  // keeps the filling quick and away from the real disk.
  explicit FullDisk(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
  }
  // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open, so the
  // surrounding temporary folder can be deleted afterwards.
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // Without a mount the fallback relies on permission bits, which do not hold root back. Root
  // without a tmpfs therefore has no way to provoke a failing write.
  bool usable() const { return mounted_ || ::geteuid() != 0; }
  void Fill() {
    if (!mounted_) {
      ::chmod(dir_.c_str(), 0500);
      return;
    }
    // Writes blocks of 64 KiB until one fails. On the 2 MiB mount that happens after at most 32
    // blocks, so the loop ends quickly.
    std::ofstream out(dir_ + "/ballast", std::ios::binary);
    std::string block(64 * 1024, 'b');
    while (out.write(block.data(), block.size())) {
    }
  }
  void Free() {
    if (mounted_) fs::remove(dir_ + "/ballast");
    else ::chmod(dir_.c_str(), 0700);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(DataFolder, TaskWhoseRunningMarkCannotBeSavedOnAFullDisk) {
  TempDir tmp;
  std::string data = tmp.path + "/data";
  // Declared after tmp and before the service: destruction runs in reverse, so the service goes
  // first, then the mount, then the temporary folder.
  FullDisk disk(data);
  if (!disk.usable()) GTEST_SKIP() << "no tmpfs can be mounted here, and as root an unwritable folder still takes writes";
  Service s({}, data);
  std::atomic<int> runs{0};
  s.impl().registerTaskBody("compare_data", [&](const Context&, const Job&, const TaskRequest&) {
    ++runs;
    return TaskOutcome{};
  });
  std::vector<std::string> ids;
  // Both tasks are recorded and saved while there is still room. The lock lives for one pass of
  // the loop, so it is free again before runTask is called.
  for (const char* status : {"queued", "stop_requested"}) {
    std::lock_guard lock(s.store().mu);
    StoredTask t;
    t.ID = newID();
    t.Kind = "compare_data";
    t.Status = status;
    t.Owner = "local";
    s.store().recordTask(t.ID, t);
    ASSERT_TRUE(s.store().saveLocked());
    ids.push_back(t.ID);
  }
  disk.Fill();
  TaskRequest req;
  req.Kind = "compare_data";
  for (const auto& id : ids) {
    // Called directly on the test's thread, so the outcome can be read as soon as it returns. The
    // task cannot be saved as running and must end as failed, with a message, in memory.
    s.impl().runTask(Context::Background().WithCancel(), Job{&s.impl(), id, "local", ""}, req);
    StoredTask t = TaskOf(s, id);
    EXPECT_EQ(t.Status, "failed") << id;
    EXPECT_FALSE(t.Message.empty());
    // The API shows it as the store holds it.
    EXPECT_NE(s.Get("/api/v1/tasks/" + id).body.find("\"failed\""), std::string::npos);
  }
  // The body must not have run for either task: work whose running mark is not on disk would leave
  // no trace after a crash.
  EXPECT_EQ(runs.load(), 0);
  disk.Free();
  // The next successful save carries the failures.
  EXPECT_EQ(s.Post("/api/v1/tasks", TaskBodyJSON("compare_data", "after-the-disk")).status, 202);
  // Decodes the file and not the state in memory, which proves that the save made for the new task
  // also wrote the two earlier failures.
  DiskState st;
  ASSERT_TRUE(decodeState(ReadFile(data + "/workspace.json"), st));
  for (const auto& id : ids) EXPECT_EQ(st.Tasks.at(id).Status, "failed") << id;
  s.Stop();
}

}  // namespace
}  // namespace zarn::workbench::testing
