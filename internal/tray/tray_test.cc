#include "internal/tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tray {
namespace {

using ::testing::ElementsAre;

void PutU16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  PutU16(b, at, v & 0xFFFF);
  PutU16(b, at + 2, v >> 16);
}

struct Entry {
  int width;        // 256 is written as 0
  size_t size;      // image bytes
  int64_t offset;   // -1: right after the previous image
};

// An ICO file whose images are filler bytes of the given sizes.
std::vector<uint8_t> MakeIco(const std::vector<Entry>& entries) {
  std::vector<uint8_t> b(6 + 16 * entries.size(), 0);
  PutU16(b, 2, 1);
  PutU16(b, 4, static_cast<uint32_t>(entries.size()));
  size_t next = b.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 6 + 16 * i;
    b[at] = static_cast<uint8_t>(entries[i].width == 256 ? 0 : entries[i].width);
    b[at + 1] = b[at];
    const size_t offset = entries[i].offset < 0 ? next : static_cast<size_t>(entries[i].offset);
    PutU32(b, at + 8, static_cast<uint32_t>(entries[i].size));
    PutU32(b, at + 12, static_cast<uint32_t>(offset));
    if (entries[i].offset < 0) next += entries[i].size;
  }
  b.resize(next, 0xAB);
  return b;
}

// A real ICO with one 16x16 32-bit bitmap image.
std::vector<uint8_t> BitmapIco() {
  const uint32_t side = 16;
  const uint32_t image_size = 40 + side * side * 4 + side * 4;
  std::vector<uint8_t> b(22 + image_size, 0);
  PutU16(b, 2, 1);
  PutU16(b, 4, 1);
  b[6] = b[7] = static_cast<uint8_t>(side);
  PutU16(b, 10, 1);
  PutU16(b, 12, 32);
  PutU32(b, 14, image_size);
  PutU32(b, 18, 22);
  PutU32(b, 22, 40);
  PutU32(b, 26, side);
  PutU32(b, 30, side * 2);
  PutU16(b, 34, 1);
  PutU16(b, 36, 32);
  for (uint32_t p = 0; p < side * side; ++p) {
    const size_t at = 62 + p * 4;
    b[at] = 0x40, b[at + 1] = 0x80, b[at + 2] = 0xC0, b[at + 3] = 0xFF;
  }
  return b;
}

TEST(NormalizeLocale, MapsTagsToTheThreeLanguages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zh_TW.UTF-8", "zh-TW"}, {"zh-HK", "zh-TW"},   {"zh-MO", "zh-TW"},
      {"zh-Hant-CN", "zh-TW"},  {"zh-hant", "zh-TW"}, {" zh_tw@euro ", "zh-TW"},
      {"zh", "zh-CN"},          {"ZH", "zh-CN"},      {"zh-SG", "zh-CN"},
      {"zh-TW-x", "zh-CN"},     {"zh-Hans", "zh-CN"}, {"zh_CN.GB2312", "zh-CN"},
      {"", "en"},               {"fr-FR", "en"},      {"zhx", "en"},
      {"en_US.UTF-8", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeLocale(c.in), c.want) << c.in;
}

TEST(LabelsForLocale, GivesTheRowOfTheLocale) {
  EXPECT_EQ(LabelsForLocale("zh_CN", true),
            (Labels{"Quorel - 动态 DNS 与节点解析", "打开主界面", "立即同步解析",
                    "关闭控制窗口（后台服务继续运行）"}));
  EXPECT_EQ(LabelsForLocale("zh-CN", false).quit, "退出 Quorel");
  EXPECT_EQ(LabelsForLocale("zh-Hant", false),
            (Labels{"Quorel - 動態 DNS 與節點解析", "開啟主介面", "立即同步解析", "退出 Quorel"}));
  EXPECT_EQ(LabelsForLocale("zh-TW", true).quit, "關閉控制視窗（背景服務繼續執行）");
  EXPECT_EQ(LabelsForLocale("xx-unknown", false),
            (Labels{"Quorel - Dynamic DNS & Node Routing", "Open Quorel", "Sync DNS Now",
                    "Quit Quorel"}));
  EXPECT_EQ(LabelsForLocale("en", true).quit, "Close Window (Service Keeps Running)");
}

TEST(SystemLocale, FromLanguageIdentifiers) {
  struct Case {
    uint16_t id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0x0404, "zh-TW"}, {0x0C04, "zh-TW"}, {0x1404, "zh-TW"}, {0x0804, "zh-CN"},
      {0x1004, "zh-CN"}, {0x7C04, "zh-CN"}, {0x0409, "en"},    {0x040C, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocaleFromLanguageId(c.id), c.want) << c.id;
}

env::MapEnv Vars(std::map<std::string, std::string, std::less<>> values) {
  return env::MapEnv(std::move(values));
}

TEST(SystemLocale, FromEnvironmentTakesTheFirstSetVariable) {
  EXPECT_EQ(LocaleFromEnvironment(env::MapEnv()), "en");
  EXPECT_EQ(LocaleFromEnvironment(Vars({{"LANG", "zh_TW.UTF-8"}})), "zh-TW");
  EXPECT_EQ(LocaleFromEnvironment(Vars({{"LANG", "en_US"}, {"LC_MESSAGES", "zh_CN"}})),
            "zh-CN");
  EXPECT_EQ(LocaleFromEnvironment(Vars({{"LC_ALL", ""}, {"LANG", "zh_HK"}})), "zh-TW");
  EXPECT_EQ(LocaleFromEnvironment(Vars({{"LC_ALL", "C.UTF-8"}, {"LANG", "zh_CN"}})),
            "en");
}

TEST(ChooseIconImage, PrefersTheNearestLargerImage) {
  const auto ico = MakeIco({{16, 10, -1}, {32, 20, -1}, {48, 30, -1}, {256, 40, -1}});
  const size_t images = 6 + 16 * 4;
  struct Case {
    int wanted;
    int width;
  };
  for (const Case c : std::vector<Case>{{16, 16}, {20, 32}, {24, 32}, {32, 32}, {40, 48},
                                        {64, 48}, {150, 256}, {300, 256}}) {
    auto got = ChooseIconImage(ico, c.wanted);
    ASSERT_TRUE(got.has_value()) << c.wanted;
    EXPECT_EQ(got->width, c.width) << c.wanted;
  }
  EXPECT_EQ(ChooseIconImage(ico, 16), (IconImage{images, 10, 16}));
  EXPECT_EQ(ChooseIconImage(ico, 256), (IconImage{images + 60, 40, 256}));
}

TEST(ChooseIconImage, EqualDistanceKeepsTheEarlierEntry) {
  const auto ico = MakeIco({{32, 10, -1}, {32, 20, -1}});
  EXPECT_EQ(ChooseIconImage(ico, 24)->size, 10u);
}

TEST(ChooseIconImage, RejectsWhatIsNoUsableIco) {
  EXPECT_FALSE(ChooseIconImage({}, 16));
  const std::vector<uint8_t> five = {0, 0, 1, 0, 1};
  EXPECT_FALSE(ChooseIconImage(five, 16));

  auto cursor = MakeIco({{16, 10, -1}});
  cursor[2] = 2;  // a cursor file
  EXPECT_FALSE(ChooseIconImage(cursor, 16));
  auto reserved = MakeIco({{16, 10, -1}});
  reserved[0] = 1;
  EXPECT_FALSE(ChooseIconImage(reserved, 16));
  EXPECT_FALSE(ChooseIconImage(MakeIco({}), 16));

  auto truncated = MakeIco({{16, 10, -1}, {32, 10, -1}});
  truncated.resize(6 + 16 + 8);  // the second entry is cut
  EXPECT_FALSE(ChooseIconImage(truncated, 16));

  // Empty images and images past the end are passed over.
  EXPECT_FALSE(ChooseIconImage(MakeIco({{16, 0, -1}}), 16));
  EXPECT_FALSE(ChooseIconImage(MakeIco({{16, 10, 4000}}), 16));
  auto past_end = MakeIco({{16, 10, 0xFFFFFFFF}, {48, 10, -1}});
  EXPECT_EQ(ChooseIconImage(past_end, 16)->width, 48);
}

TEST(Tooltip, IsCutTo127Units) {
  const std::string long_text(200, 'a');
  EXPECT_EQ(TooltipUnits(long_text), std::u16string(127, u'a'));
  EXPECT_EQ(TooltipUnits(std::string(127, 'b')), std::u16string(127, u'b'));
  EXPECT_EQ(TooltipUnits("Quorel - 动态"), u"Quorel - 动态");
  EXPECT_EQ(TooltipUnits(std::string("a\0b", 3)), u"");
  EXPECT_EQ(TooltipUnits(""), u"");
}

TEST(ToUTF16, ConvertsAndReplacesInvalidBytes) {
  EXPECT_EQ(ToUTF16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(ToUTF16("a\xFFz"), u"a\uFFFDz");
  EXPECT_EQ(ToUTF16("\xE4\xB8"), u"\uFFFD");
  EXPECT_EQ(ToUTF16("\xC0\xAF"), u"\uFFFD");  // overlong
  EXPECT_EQ(ToUTF16("\xED\xA0\x80"), u"\uFFFD");  // surrogate
}

TEST(Instance, UsesDefaultsForEmptyTexts) {
  Instance instance(Options{});
  EXPECT_EQ(instance.labels(),
            (Labels{"Quorel", "Open Quorel", "Sync DNS Now", "Quit Quorel"}));
  EXPECT_FALSE(instance.HasIcon());
  EXPECT_TRUE(instance.MenuTexts().empty());
  instance.Stop();
  instance.Stop();
}

TEST(Instance, SetLabelsKeepsWhatIsEmptyAndTheTooltip) {
  Instance instance(Options{.tooltip = "tip", .show_label = "S", .sync_label = "Y"});
  instance.SetLabels("", "sync", "");
  EXPECT_EQ(instance.labels(), (Labels{"tip", "S", "sync", "Quit Quorel"}));
  instance.SetQuitLabel("");
  instance.SetQuitLabel("bye");
  EXPECT_EQ(instance.labels(), (Labels{"tip", "S", "sync", "bye"}));
}

TEST(Instance, ChoiceRunsItsCallbackOnAnotherThread) {
  std::promise<std::thread::id> shown;
  std::promise<void> synced;
  Instance instance(Options{.on_show = [&] { shown.set_value(std::this_thread::get_id()); },
                            .on_sync_now = [&] { synced.set_value(); }});
  instance.Choose(Command::kShow);
  instance.Choose(Command::kQuit);  // unset: nothing
  instance.Choose(Command::kSyncNow);
  EXPECT_NE(shown.get_future().get(), std::this_thread::get_id());
  synced.get_future().wait();
}

TEST(Instance, StopFromAQuitCallbackDoesNotDeadlock) {
  std::promise<void> quit;
  std::unique_ptr<Instance> instance;
  instance = Start(Options{.on_quit = [&] {
    instance->Stop();
    quit.set_value();
  }});
  instance->Choose(Command::kQuit);
  quit.get_future().wait();
  instance.reset();
}

TEST(Instance, CloseWaitsForRunningCallbacksAndRefusesNewOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> syncs{0};
  Instance instance(Options{.on_sync_now = [&] {
    if (syncs.fetch_add(1) == 0) entered.set_value();
    released.wait();
  }});
  instance.Choose(Command::kSyncNow);
  entered.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    instance.Close();
    closed = true;
  });
  // Close returns only once the running callback has returned.
  EXPECT_FALSE(closed.load());
  release.set_value();
  closer.join();
  EXPECT_TRUE(closed.load());
  instance.Choose(Command::kSyncNow);
  instance.Close();
  EXPECT_EQ(syncs.load(), 1);
}

bool DisplayRequired() {
  const char* v = std::getenv("QUOREL_TRAY_REQUIRE_ICON");
  return v != nullptr && std::string(v) == "1";
}

TEST(TrayDisplay, StartsShowsMenuChangesLabelsAndStops) {
  if (!DisplayRequired()) GTEST_SKIP() << "needs a display and a session bus";
  std::promise<void> shown;
  auto instance = Start(Options{.icon_ico = BitmapIco(), .on_show = [&] { shown.set_value(); }});
  ASSERT_TRUE(instance->HasIcon());
  EXPECT_THAT(instance->MenuTexts(), ElementsAre("Open Quorel", "Sync DNS Now", "", "Quit Quorel"));

  const Labels zh = LabelsForLocale("zh_CN.UTF-8", true);
  instance->SetLabels(zh.show, zh.sync, zh.quit);
  EXPECT_THAT(instance->MenuTexts(),
              ElementsAre("打开主界面", "立即同步解析", "", "关闭控制窗口（后台服务继续运行）"));
  instance->SetQuitLabel("退出 Quorel");
  EXPECT_THAT(instance->MenuTexts(), ElementsAre("打开主界面", "立即同步解析", "", "退出 Quorel"));
  // A label that cannot be shown leaves its item out.
  instance->SetLabels(std::string("a\0b", 3), "", "");
  EXPECT_THAT(instance->MenuTexts(), ElementsAre("立即同步解析", "", "退出 Quorel"));

  instance->Choose(Command::kShow);
  shown.get_future().wait();
  instance->Stop();
  instance->Stop();
  EXPECT_TRUE(instance->MenuTexts().empty());
}

TEST(TrayDisplay, StartsAgainAfterStopWithTheStockIcon) {
  if (!DisplayRequired()) GTEST_SKIP() << "needs a display and a session bus";
  for (int i = 0; i < 2; ++i) {
    auto instance = Start(Options{.tooltip = std::string(200, 'x'), .icon_ico = {1, 2, 3}});
    ASSERT_TRUE(instance->HasIcon());
    EXPECT_EQ(instance->MenuTexts().size(), 4u);
    instance->Stop();
  }
}

// Without an indicator host on the session bus (as under the test's
// private bus) the indicator library shows an icon of its own a fraction of
// a second after the indicator appears. The tray keeps working seconds past
// that, with the icon from the ICO bytes and with the stock icon.
TEST(TrayDisplay, KeepsItsIconSecondsPastTheLibrarysFallback) {
  if (!DisplayRequired()) GTEST_SKIP() << "needs a display and a session bus";
  for (const auto& ico : {BitmapIco(), std::vector<uint8_t>{}}) {
    auto instance = Start(Options{.icon_ico = ico});
    ASSERT_TRUE(instance->HasIcon());
    // The time passing is what is tested: the library's fallback runs
    // about 0.1 s after the indicator is made.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(instance->MenuTexts().size(), 4u);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    instance->Stop();
  }
}

}  // namespace
}  // namespace tray
