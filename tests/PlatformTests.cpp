// The Linux stand-ins the library is built on: owned timed mutexes, threads
// waited for with a limit, wide formatting where %s is wide, paths.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "TestUtil.h"

#include "olmplatform/Mutex.h"
#include "olmplatform/Paths.h"
#include "olmplatform/Thread.h"
#include "olmplatform/WideFormat.h"
#include "olmplatform/WideString.h"

using namespace olmplatform;

namespace {

// True while thread `tid` of this process sleeps (state S in its stat).
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace

TEST(Mutex, OnlyTheOwnerGivesItBackAndOthersTimeOut) {
  Mutex* mutex = CreateMutex();
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitMutex(mutex, kInfinite), WaitResult::Signaled);
  std::thread other([mutex] {
    EXPECT_FALSE(ReleaseMutex(mutex));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitMutex(mutex, 100), WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(90));
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  CloseMutex(mutex);
}

TEST(Mutex, AWaiterTakesItOverWhenTheOwnerGivesItBack) {
  Mutex* mutex = CreateMutex();
  ASSERT_EQ(WaitMutex(mutex, kInfinite), WaitResult::Signaled);
  std::atomic<bool> taken{false};
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = ::gettid();
    EXPECT_EQ(WaitMutex(mutex, kInfinite), WaitResult::Signaled);
    taken = true;
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  // Asleep after announcing itself, the waiter can only be inside its wait.
  ASSERT_TRUE(olmtest::WaitFor([&] { return waiting != 0 && Asleep(waiting); }, std::chrono::seconds(5)));
  EXPECT_FALSE(taken);
  EXPECT_TRUE(ReleaseMutex(mutex));
  waiter.join();
  EXPECT_TRUE(taken);
  CloseMutex(mutex);
}

TEST(Mutex, OneHeldByAThreadThatEndedIsAbandonedToTheNextWaiter) {
  Mutex* mutex = CreateMutex();
  std::thread([mutex] { EXPECT_EQ(WaitMutex(mutex, kInfinite), WaitResult::Signaled); }).join();
  EXPECT_EQ(WaitMutex(mutex, 1000), WaitResult::Abandoned);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitMutex(mutex, 0), WaitResult::Signaled);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseMutex(mutex);
}

TEST(Thread, RunsAtOnceWithItsParameterAndIsWaitedForWithALimit) {
  std::atomic<int> stop{0};
  Thread* thread = CreateThread(
      [](void* parameter) -> unsigned {
        auto* flag = static_cast<std::atomic<int>*>(parameter);
        while (flag->load() == 0) Sleep(5);
        return 0;
      },
      &stop);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitThread(thread, 50), WaitResult::TimedOut);
  EXPECT_EQ(InterlockedIncrement(stop), 1);
  EXPECT_EQ(WaitThread(thread, 2000), WaitResult::Signaled);
  CloseThread(thread);
}

struct FormatCase {
  const wchar_t* Format;
  std::wstring Expected;
};

TEST(WideFormat, PercentSTakesAWideStringAndNumbersFormatAsInC) {
  wchar_t out[260];
  FormatWide(out, 260, L"File %s. No load wav.", L"/snd/\u00e9t\u00e9.wav");
  EXPECT_EQ(std::wstring(out), L"File /snd/\u00e9t\u00e9.wav. No load wav.");
  FormatWide(out, 260, L"ref = %i, %d%%, %f, %5.2f|%-3s|", 7, -3, 1.0, 3.14159, L"a");
  EXPECT_EQ(std::wstring(out), L"ref = 7, -3%, 1.000000,  3.14|a  |");
}

TEST(WideFormat, ATextIsNeverFormattedTwiceAndALongResultIsCutAt259) {
  wchar_t out[260];
  FormatWide(out, 260, L"%s", L"a%s%n%%b");
  EXPECT_EQ(std::wstring(out), L"a%s%n%%b");
  const std::wstring longText(1000, L'x');
  out[259] = L'?';
  EXPECT_EQ(FormatWide(out, 260, L"<%s>", longText.c_str()), 259u);
  EXPECT_EQ(std::wstring(out), L"<" + std::wstring(258, L'x'));
}

TEST(WideString, NamesCrossToTheSystemAsUtf8) {
  const std::wstring name = L"\u0437\u0432\u0443\u043a \u97f3 \U0001F50A.ogg";
  EXPECT_EQ(ToUtf8(name.c_str()), "\xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA \xE9\x9F\xB3 \xF0\x9F\x94\x8A.ogg");
  EXPECT_EQ(FromUtf8(ToUtf8(name.c_str()).c_str()), name);
  EXPECT_EQ(CompareNoCase(L"/Snd/A.WAV", L"/snd/a.wav"), 0);
  EXPECT_NE(CompareNoCase(L"a.wav", L"a.wa"), 0);
}

TEST(Paths, TheExtensionIsThatOfTheLastComponent) {
  wchar_t ext[260];
  for (const auto& [path, expected] : {std::pair{L"/a.b/c.OGG", L".OGG"}, std::pair{L"/a.b/c", L""},
                                       std::pair{L"x.tar.wav", L".wav"}, std::pair{L"", L""}}) {
    SplitExtension(path, ext, 260);
    EXPECT_EQ(std::wstring(ext), expected) << path;
  }
}
