// A real card or drive for tests and benchmarks: a file-system image on a
// loop device, exFAT as cameras format cards (through exfat-fuse where the
// kernel has no driver) or ext4 as a backup drive. Each step returns an
// empty text when it worked, else why not, for a skip message. The image is
// unmounted and its device detached on every way out.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace quillstow::testutil {

class LoopImage {
 public:
  LoopImage() = default;
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;
  ~LoopImage() {
    unmount();
    // A device just unmounted can be busy for a moment (udev probes it).
    for (int i = 0; !device_.empty() && i < 20; ++i) {
      if (run({"losetup", "-d", device_}).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // An image of bytes with a file system of type ("exfat" or "ext4")
  // labelled label, attached to a free loop device.
  std::string make(const std::filesystem::path& image, const std::string& type,
                   const std::string& label, int64_t bytes) {
    if (geteuid() != 0) return "loop devices need root";
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool sized = fd >= 0 && ::ftruncate(fd, bytes) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) return "cannot create the image " + image.string();
    std::string why = type == "exfat" ? run({"mkfs.exfat", "-L", label, image.string()})
                                      : run({"mkfs.ext4", "-q", "-F", "-L", label, image.string()});
    if (!why.empty()) return why;
    std::string out;
    if (why = run({"losetup", "-f", "--show", image.string()}, &out); !why.empty()) return why;
    // The device line; warnings may come with it.
    size_t at = out.find("/dev/loop");
    if (at == std::string::npos) return "losetup: no device in \"" + out + "\"";
    device_ = out.substr(at, out.find_first_of(" \n", at) - at);
    type_ = type;
    return "";
  }

  // Mounts the image at the folder (created when missing; an existing one
  // stays as it is, as automounters leave it).
  std::string mount(const std::filesystem::path& at) {
    std::filesystem::create_directories(at);
    std::string why = run({"mount", "-t", type_, device_, at.string()});
    // The kernel here may have no exFAT driver; FUSE serves where it is missing.
    if (!why.empty() && type_ == "exfat") why = run({"mount.exfat-fuse", device_, at.string()});
    if (!why.empty()) return why;
    at_ = at;
    return "";
  }

  // Unmounts it, leaving the folder. lazy detaches it even while files on
  // it are open, as the system does with a drive pulled out.
  std::string unmount(bool lazy = false) {
    if (at_.empty()) return "";
    std::vector<std::string> argv{"umount"};
    if (lazy) argv.push_back("-l");
    argv.push_back(at_.string());
    std::string why = run(argv);
    if (why.empty()) at_.clear();
    return why;
  }

  // Forgets the mount, for when something else unmounted it.
  void unmounted() { at_.clear(); }

  const std::string& device() const { return device_; }
  // The file system's UUID as the low-level probe reads it.
  std::string uuid() const {
    std::string out;
    run({"blkid", "-p", "-s", "UUID", "-o", "value", device_}, &out);
    return out;
  }

 private:
  static std::string run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    try {
      platform::CommandResult r = platform::runCommand(argv);
      std::string out = r.output;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
      if (output != nullptr) *output = out;
      if (r.exitStatus != 0) return argv[0] + " refused: " + out;
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::string device_;
  std::string type_;
  std::filesystem::path at_;
};

}  // namespace quillstow::testutil
