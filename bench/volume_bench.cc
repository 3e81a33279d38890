// How soon the running application tells the page that a card or drive
// came or went: the time from a mount (the mount command returned) to
// "card:inserted", from an unmount to "card:removed", and for a drive
// Location from its unmount to "location:disconnected" and from its mount
// to "location:connected", each from the start of the mount or unmount
// command, whose own time is printed beside. Real exFAT card and ext4 drive images on loop
// devices, the application as the program starts it (a pass every second,
// the mount table watched besides). For comparison, a card that appears as
// a plain folder, which only the periodic pass notices.
// Run: sudo build/bench/volume_bench [--rounds N]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "loopimage.h"

using namespace quillstow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// When each event was emitted, in order.
class Events {
 public:
  void add(const std::string& name) {
    std::lock_guard l(mu_);
    seen_[name].push_back(Clock::now());
    cv_.notify_all();
  }
  size_t count(const std::string& name) {
    std::lock_guard l(mu_);
    return seen_[name].size();
  }
  // The time of the n-th (from 1) event of that name; nothing after 10 s.
  std::optional<Clock::time_point> wait(const std::string& name, size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return seen_[name].size() >= n; })) {
      return std::nullopt;
    }
    return seen_[name][n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Clock::time_point>> seen_;
};

// Times from the start of a step to the event, and how long the step's own
// command took (the mount table changes somewhere inside it).
struct Series {
  std::string name;
  std::vector<double> ms;
  std::vector<double> command;
};

void print(const Series& s) {
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    return std::array<double, 3>{at(0.5), at(0.9), v.back()};
  };
  if (s.ms.empty()) {
    std::printf("%-44s  no figures\n", s.name.c_str());
    return;
  }
  auto e = stats(s.ms);
  std::printf("%-44s  median %7.1f  p90 %7.1f  max %7.1f ms", s.name.c_str(), e[0], e[1], e[2]);
  if (!s.command.empty()) std::printf("   (command alone: median %5.1f ms)", stats(s.command)[0]);
  std::printf("\n");
}

double since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

bool fail(const std::string& what) {
  std::fprintf(stderr, "volume_bench: %s\n", what.c_str());
  return false;
}

bool run(const fs::path& dir, int rounds) {
  const fs::path volumes = dir / "volumes";
  fs::create_directories(volumes);
  setenv("QUILLSTOW_VOLUMES", volumes.c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");

  testutil::LoopImage card, drive;
  if (auto why = card.make(dir / "card.img", "exfat", "EOS_DIGITAL", 64 << 20); !why.empty()) {
    return fail(why);
  }
  if (auto why = card.mount(dir / "staging"); !why.empty()) return fail(why);
  fs::create_directories(dir / "staging/DCIM/100CANON");
  if (auto why = card.unmount(); !why.empty()) return fail(why);
  if (auto why = drive.make(dir / "drive.img", "ext4", "T7", 64 << 20); !why.empty()) {
    return fail(why);
  }
  const fs::path cardAt = volumes / "EOS_DIGITAL";
  const fs::path driveAt = volumes / "T7";
  fs::create_directories(cardAt);
  if (auto why = drive.mount(driveAt); !why.empty()) return fail(why);

  Events events;
  app::AppOptions opts;  // the program's: a pass every second
  app::App a(opts);
  a.bridge().setSink([&](const std::string& name, const core::Json&) { events.add(name); });
  a.startup(core::Context::background());
  // The first pass's volumes handled, so the drive is made a Location on a
  // volume the watcher knows, as a user does it.
  usleep(1'500'000);
  a.bridge().call("UseDrive", core::Json::array({driveAt.string(), "Red"}));

  Series inserted{"card mounted -> card:inserted", {}, {}};
  Series removed{"card unmounted -> card:removed", {}, {}};
  Series disconnected{"drive unmounted -> location:disconnected", {}, {}};
  Series connected{"drive mounted -> location:connected", {}, {}};
  Series folder{"card folder appears -> card:inserted (poll)", {}, {}};
  for (int r = 0; r < rounds; ++r) {
    // A pause between steps that falls anywhere in the pass interval.
    auto pause = [&] { usleep(static_cast<useconds_t>(100'000 + (r * 137'000) % 900'000)); };
    // Runs step, then waits for the next event of that name.
    auto measure = [&](Series& s, const std::string& event, auto step) {
      size_t n = events.count(event) + 1;
      auto t0 = Clock::now();
      if (auto why = step(); !why.empty()) return fail(why);
      s.command.push_back(since(t0, Clock::now()));
      auto t = events.wait(event, n);
      if (!t) return fail("no " + event);
      s.ms.push_back(since(t0, *t));
      return true;
    };
    if (!measure(inserted, "card:inserted", [&] { return card.mount(cardAt); })) return false;
    pause();
    if (!measure(removed, "card:removed", [&] { return card.unmount(); })) return false;
    pause();
    if (!measure(disconnected, "location:disconnected", [&] { return drive.unmount(); })) {
      return false;
    }
    pause();
    size_t checks = events.count("location:checked") + 1;
    if (!measure(connected, "location:connected", [&] { return drive.mount(driveAt); })) {
      return false;
    }
    // Its automatic check, so it does not overlap the next round.
    events.wait("location:checked", checks);
    pause();

    // A folder that appears: renamed into place complete.
    size_t n = events.count("card:inserted") + 1;
    fs::path staged = dir / ("folder" + std::to_string(r));
    fs::create_directories(staged / "DCIM/100CANON");
    auto t0 = Clock::now();
    fs::rename(staged, volumes / "FOLDER");
    auto t = events.wait("card:inserted", n);
    if (!t) return fail("no card:inserted for the folder");
    folder.ms.push_back(since(t0, *t));
    fs::remove_all(volumes / "FOLDER");
    pause();
  }
  a.shutdown(nullptr);

  std::printf("\n%d rounds, pass interval %lld ms\n", rounds,
              static_cast<long long>(opts.detectInterval.count()));
  for (const Series* s : {&inserted, &removed, &disconnected, &connected, &folder})
    print(*s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "volume_bench: loop mounts need root\n");
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "qs-volume-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  bool ok = run(dir, rounds);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
