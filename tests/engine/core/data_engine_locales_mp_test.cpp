// Locale data is made on first use, for the whole process. A process of its own, forked
// before this one touches any locale, meets that first use from two threads at once;
// its answers must be the ones a single thread gets here afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/core/data_engine.h"
#include "platform/locale.h"

namespace vizara {
namespace {

std::string TableText(const std::array<uint8_t, 256>& table) {
  return std::string(table.begin(), table.end());
}

// What the two threads ask for, written so that answers can be compared as text.
struct Answers {
  std::string List;         // ids and names in list order
  std::string GermanOrders; // German, then German phone-book sort order tables
  std::string Turkish;      // a comparison and a case mapping under Turkish
};

std::string ListText(const TDataEngine& engine) {
  std::string text;
  for (const TDataLocale* locale : engine.GetLocales())
    text += std::to_string(locale->LocaleID) + '=' + locale->Name + '/' + locale->Abbreviation + ';';
  return text;
}

std::string GermanText(TDataEngine& engine) {
  std::array<uint8_t, 256> phoneBook{}, german{};
  // Phone-book order first: its entry depends on German's.
  engine.GetSortOrderTable(kGermanPhoneBookLocale, phoneBook);
  engine.GetSortOrderTable(0x0407, german);
  return TableText(german) + TableText(phoneBook);
}

std::string TurkishText() {
  std::string upper = "istanbul i\xFD";
  LocaleUpperCase(0x041F, upper);
  return std::to_string(LocaleCompareStr(0x041F, "\xFD" "a", "ib", 0, true)) + upper;
}

std::string Serialize(const Answers& a) {
  return std::to_string(a.List.size()) + ':' + a.List + std::to_string(a.GermanOrders.size()) +
         ':' + a.GermanOrders + std::to_string(a.Turkish.size()) + ':' + a.Turkish;
}

TEST(LocaleFirstUse, TwoThreadsInAFreshProcessGetTheSingleThreadAnswers) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    TDataEngine engine;
    engine.LoadLocales();
    Answers answers;
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread one([&] {
      together();
      answers.GermanOrders = GermanText(engine);
      answers.Turkish = TurkishText();
    });
    std::thread two([&] {
      together();
      answers.List = ListText(engine);
    });
    one.join();
    two.join();
    const std::string text = Serialize(answers);
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(pipeFds[1], text.data() + written, text.size() - written);
      if (n <= 0) _exit(2);
      written += std::size_t(n);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  std::string fromChild;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) fromChild.append(buffer, std::size_t(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  TDataEngine engine;
  engine.LoadLocales();
  Answers here;
  here.List = ListText(engine);
  here.GermanOrders = GermanText(engine);
  here.Turkish = TurkishText();
  EXPECT_GT(here.List.size(), 1000u);
  EXPECT_EQ(fromChild, Serialize(here));
}

}  // namespace
}  // namespace vizara
