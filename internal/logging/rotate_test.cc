/*
 * Exercises the rotating writer against real files in a temporary directory, with a fake clock
 * deciding the stamps in backup names and the age cutoff. Most tests seed files, make a writer
 * through the fixture and then compare directory listings and contents. Making a writer already
 * prunes, so seeded backups must be in place first and must fit its limits if they are to survive.
 * The buffering tests rely on real time for the flusher thread.
 */
#include "internal/logging/rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Gives each test its own directory and a clock fixed at Start(), so a first rotation yields the
// stamp 2026-03-07T01-05-02 unless the test advances the clock.
class RotateTest : public ::testing::Test {
 protected:
  RotateTest() {
    std::string tmpl = (fs::temp_directory_path() / "rotate_test_XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer and the
    // result is copied out.
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~RotateTest() override {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, which matters in a
    // destructor.
    fs::remove_all(dir_, ec);
  }

  std::string Path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

  void Touch(std::string_view name, std::string_view content = "x") const {
    std::ofstream(Path(name)) << content;
  }

  // A missing file reads as an empty string, so tests that care about existence check it
  // separately.
  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  // Pruning runs inside this call. On failure it records the error and returns null, because
  // ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<RotatingFileWriter> Writer(int64_t max_size, int64_t backups = 5,
                                             int64_t days = 7, std::string_view name = "quorel.log") {
    auto w = NewRotatingFileWriter(Path(name), max_size, backups, days, clock_);
    EXPECT_TRUE(w) << w.error().Message();
    return w ? *w : nullptr;
  }

  // 2026-03-07T01:05:02Z
  static timeutil::Time Start() {
    using namespace std::chrono;
    return timeutil::Time(sys_days(year(2026) / 3 / 7)) + hours(1) + minutes(5) + seconds(2);
  }

  std::string dir_;
  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(Start());
};

TEST_F(RotateTest, CreationChecksArgumentsAndMakesTheDirectory) {
  struct Case {
    std::string path;
    int64_t size, backups, days;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" ", 1, 1, 1, "log file path must not be empty"},
      {"x.log", 0, 1, 1, "log file max size must be positive"},
      {"x.log", 1, 0, 1, "log file max backups must be positive"},
      {"x.log", 1, 1, 0, "log file max age must be positive"},
      {"x.log", 1, 1, -1, "log file max age must be positive"},
  };
  for (const Case& c : cases) {
    auto w = NewRotatingFileWriter(c.path, c.size, c.backups, c.days, clock_);
    ASSERT_FALSE(w) << c.want;
    EXPECT_EQ(w.error().Message(), c.want);
  }
  // A plain file stands where a directory is needed, so creating "file/sub" fails with the wrapped
  // error.
  Touch("file");
  auto blocked = NewRotatingFileWriter(Path("file/sub/x.log"), 1, 1, 1, clock_);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), ::testing::StartsWith("create log directory: "));

  auto w = NewRotatingFileWriter(Path("a/b/quorel.log"), 10, 1, 1, clock_);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs::exists(Path("a/b/quorel.log")));  // opened by the first write
  ASSERT_TRUE((*w)->Write("hello\n"));
  ASSERT_EQ(::stat(Path("a/b/quorel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotateTest, ExistingFileIsAppendedAndCounts) {
  // The 60 bytes and the loose 0644 mode set below are there before the writer opens the file: the
  // size must count and the mode must become 0600.
  Touch("quorel.log", std::string(60, 'a'));
  ::chmod(Path("quorel.log").c_str(), 0644);
  auto w = Writer(100);
  ASSERT_TRUE(w->Write(std::string(40, 'b')));  // exactly 100 bytes: no rotation
  EXPECT_EQ(Read("quorel.log"), std::string(60, 'a') + std::string(40, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat(Path("quorel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(RotateTest, RotatesBeforeARecordThatWouldPassTheLimit) {
  Touch("quorel.log", std::string(60, 'a'));
  auto w = Writer(100);
  // 60 + 50 would pass 100, so the old content moves to counter 00 and the record starts a new
  // file.
  auto n = w->Write(std::string(50, 'b'));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 50u);
  EXPECT_EQ(Read("quorel-2026-03-07T01-05-0200.log"), std::string(60, 'a'));
  EXPECT_EQ(Read("quorel.log"), std::string(50, 'b'));
}

TEST_F(RotateTest, OversizedRecordGoesWholeIntoAnEmptyFile) {
  auto w = Writer(100);
  // 150 bytes exceed the limit of 100, but the file is empty and the record is not split. The next
  // byte then rotates it.
  ASSERT_TRUE(w->Write(std::string(150, 'a')));
  EXPECT_EQ(Files(), std::set<std::string>{"quorel.log"});
  ASSERT_TRUE(w->Write("b"));
  EXPECT_EQ(Read("quorel-2026-03-07T01-05-0200.log"), std::string(150, 'a'));
  EXPECT_EQ(Read("quorel.log"), "b");
}

TEST_F(RotateTest, RotationsInOneSecondCountUp) {
  auto w = Writer(10, 10);
  ASSERT_TRUE(w->Write(std::string(10, 'a')));
  ASSERT_TRUE(w->Write(std::string(10, 'b')));
  ASSERT_TRUE(w->Write(std::string(10, 'c')));
  // By now the "a" file has counter 00 and the "b" file 01. The "c" file moves only on the next
  // write, so it takes the later second and the counter starts again at 00.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(w->Write(std::string(10, 'd')));
  EXPECT_EQ(Files(), (std::set<std::string>{"quorel.log", "quorel-2026-03-07T01-05-0200.log",
                                            "quorel-2026-03-07T01-05-0201.log",
                                            "quorel-2026-03-07T01-05-0300.log"}));
  EXPECT_EQ(Read("quorel-2026-03-07T01-05-0201.log"), std::string(10, 'b'));
  EXPECT_EQ(Read("quorel.log"), std::string(10, 'd'));
}

TEST_F(RotateTest, PruningByCountAndAge) {
  // Five backups over five days; three are allowed.
  for (int day = 1; day <= 5; ++day) {
    Touch(fmt::format("quorel-2026-03-0{}T00-00-0000.log", day));
  }
  // The age of 30 days spares all five files, so the count alone decides and the two oldest go.
  Writer(100, 3, 30);
  EXPECT_EQ(Files(), (std::set<std::string>{"quorel-2026-03-03T00-00-0000.log",
                                            "quorel-2026-03-04T00-00-0000.log",
                                            "quorel-2026-03-05T00-00-0000.log"}));

  // With an age of 7 days a backup stamped 8 days ago goes even though the
  // count allows it; one 6 days old stays.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  Touch("quorel-2026-02-27T01-05-0200.log");  // 8 days before Start
  Touch("quorel-2026-03-01T01-05-0200.log");  // 6 days before Start
  Writer(100, 3, 7);
  EXPECT_EQ(Files(), std::set<std::string>{"quorel-2026-03-01T01-05-0200.log"});

  // Pruning also runs after a rotation, with the clock of that moment.
  clock_->Advance(std::chrono::hours(24 * 2));
  // The clock now reads 9 March, which puts the cutoff at 2 March and makes the 1 March backup too
  // old. The 6-byte record goes whole into the empty file, and "x" then rotates it.
  auto w = Writer(5, 3, 7);
  ASSERT_TRUE(w->Write("123456"));
  ASSERT_TRUE(w->Write("x"));
  EXPECT_EQ(Files(), (std::set<std::string>{"quorel.log", "quorel-2026-03-09T01-05-0200.log"}));
}

// Each name misses one condition for a backup: prefix, suffix, exact length or a valid stamp. The
// directory has a perfect name and is kept for its type alone.
TEST_F(RotateTest, PruningLeavesForeignFilesAlone) {
  const std::set<std::string> foreign = {
      "quorel.log",
      "quorel-access.log",
      "quorel-access-2020-01-01T00-00-0000.log",  // the access log's backup
      "quorel-2020-01-01T00-00-00000.log",        // three-digit counter
      "quorel-2020-13-01T00-00-0000.log",         // not a valid time
      "quorel-2020-02-30T00-00-0000.log",         // not a valid date
      "quorel-2020-01-01T00-00-0000.txt",
      "other-2020-01-01T00-00-0000.log",
  };
  for (const auto& name : foreign) Touch(name);
  fs::create_directories(Path("quorel-2020-01-02T00-00-0000.log"));  // a directory
  Touch("quorel-2020-01-01T00-00-0000.log");                         // a real, old backup
  // The limits are as tight as they can be, one backup and one day, so a file from 2020 survives
  // only by not being recognised.
  Writer(100, 1, 1);
  std::set<std::string> want = foreign;
  want.insert("quorel-2020-01-02T00-00-0000.log");
  EXPECT_EQ(Files(), want);

  // The access log's writer does not prune the main log's backups either.
  Touch("quorel-2020-01-01T00-00-0000.log");
  // The prefix is now "quorel-access-", which the main log's backup does not start with.
  Writer(100, 1, 1, "quorel-access.log");
  EXPECT_TRUE(fs::exists(Path("quorel-2020-01-01T00-00-0000.log")));
  EXPECT_FALSE(fs::exists(Path("quorel-access-2020-01-01T00-00-0000.log")));
}

TEST_F(RotateTest, CloseThenWriteReopens) {
  auto w = Writer(100);
  ASSERT_TRUE(w->Close());  // nothing open yet
  ASSERT_TRUE(w->Write("a"));
  ASSERT_TRUE(w->Close());
  // Closing twice is allowed: with no descriptor open and nothing held, Close just reports
  // success.
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Write("b"));
  EXPECT_EQ(Read("quorel.log"), "ab");
}

TEST_F(RotateTest, FailedRotationKeepsAppendingToTheLiveFile) {
  // Every counter of this second is taken: the rotation cannot happen and
  // the records stay in the live file instead of being lost.
  for (int c = 0; c <= 99; ++c) Touch(fmt::format("quorel-2026-03-07T01-05-02{:02d}.log", c));
  // Room for 200 backups keeps the 100 seeded files from being pruned, which would free their
  // names.
  auto w = Writer(10, 200, 7);
  ASSERT_TRUE(w->Write(std::string(10, 'a')));
  // The rotation closes the file, finds no free name and gives up; the writer reopens the same
  // file and appends, leaving 11 bytes under a limit of 10.
  auto n = w->Write("b");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(Read("quorel.log"), std::string(10, 'a') + "b");
  EXPECT_EQ(Read("quorel-2026-03-07T01-05-0200.log"), "x");
  // The next second has free names again.
  clock_->Advance(std::chrono::seconds(1));
  // The room left is 10 - 11 = -1, so even one byte asks for a rotation, and this time it
  // succeeds.
  ASSERT_TRUE(w->Write("c"));
  EXPECT_EQ(Read("quorel-2026-03-07T01-05-0300.log"), std::string(10, 'a') + "b");
  EXPECT_EQ(Read("quorel.log"), "c");
}

TEST_F(RotateTest, LiveFileRemovedUnderneath) {
  auto w = Writer(10);
  ASSERT_TRUE(w->Write(std::string(10, 'a')));
  // The writer still holds an open descriptor to the removed file and learns of the loss only when
  // it tries to rename it.
  fs::remove(Path("quorel.log"));
  ASSERT_TRUE(w->Write("b"));  // rotation finds no file: not an error
  EXPECT_EQ(Read("quorel.log"), "b");
  EXPECT_EQ(Files(), std::set<std::string>{"quorel.log"});
}

TEST_F(RotateTest, BufferedWritesGoOutTogether) {
  auto w = Writer(1 << 20);
  // An hour's interval keeps the timer out of the test; only the size limit, Flush, Close and
  // destruction write here.
  w->EnableBuffering(100, std::chrono::hours(1));
  ASSERT_TRUE(w->Write("a\n"));
  EXPECT_EQ(Read("quorel.log"), "");  // held
  ASSERT_TRUE(w->Flush());
  EXPECT_EQ(Read("quorel.log"), "a\n");
  ASSERT_TRUE(w->Write(std::string(120, 'b')));  // past the limit: out at once
  // 2 bytes from the first flush plus 120.
  EXPECT_EQ(Read("quorel.log").size(), 122u);
  ASSERT_TRUE(w->Write("c\n"));
  // Close wakes the flusher rather than waiting out its hour, so the test does not hang here.
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(Read("quorel.log"), "a\n" + std::string(120, 'b') + "c\n");
  // Writing after Close holds again and goes out with the writer's end.
  ASSERT_TRUE(w->Write("d\n"));
  // Destruction writes out the last held record: 122 + 2 + 2 = 126 bytes.
  w.reset();
  EXPECT_EQ(Read("quorel.log").back(), '\n');
  EXPECT_EQ(Read("quorel.log").size(), 126u);
}

TEST_F(RotateTest, HeldWritesGoOutWithinTheInterval) {
  auto w = Writer(1 << 20);
  // Five bytes cannot reach a limit of 65536, so only the flusher thread can write them out.
  w->EnableBuffering(1 << 16, std::chrono::milliseconds(20));
  ASSERT_TRUE(w->Write("late\n"));
  // The long deadline only bounds a failing run; the loop ends as soon as the text appears.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Read("quorel.log").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Read("quorel.log"), "late\n");
}

TEST(BackupFileNameTest, Format) {
  using namespace std::chrono;
  // The 999 milliseconds must be dropped, not rounded up to second 03.
  timeutil::Time t = timeutil::Time(sys_days(year(2026) / 3 / 7)) + hours(1) + minutes(5) +
                     seconds(2) + milliseconds(999);
  EXPECT_EQ(BackupFileName("quorel", t, 0), "quorel-2026-03-07T01-05-0200.log");
  // The base is used as given, dot included; removing the extension is left to the caller.
  EXPECT_EQ(BackupFileName("a.b", t, 17), "a.b-2026-03-07T01-05-0217.log");
}

}  // namespace
}  // namespace logging
