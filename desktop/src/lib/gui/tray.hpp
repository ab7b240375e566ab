// The tray icon `main-tray` with its menu (New Chat, Show / Hide, Settings, Quit).
#pragma once
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::desktop {

class DesktopApp;

class Tray {
 public:
  // Decodes the embedded icon and registers the indicator; none (with `error`) on failure.
  static std::unique_ptr<Tray> build(DesktopApp& app, const std::string& tooltip,
                                     const std::filesystem::path& runtime_dir, std::string& error);
  ~Tray();

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::desktop
