#include "WindowState.hpp"

#include <algorithm>

#include <glib/gstdio.h>

namespace kestrune::windows {
namespace {

constexpr const char* readerGroup = "reader";
constexpr const char* textScaleKey = "text-scale";

}  // namespace

WindowState::WindowState() : path_(Glib::build_filename(g_get_user_state_dir(), "kestrune", "windows.ini")) {
  try {
    file_->load_from_file(path_);
  } catch (const Glib::Error&) {
    // First run, or a file that is not ours to read: the defaults stand.
  }
}

WindowState::Size WindowState::size(const std::string& name, Size fallback) const {
  try {
    Size saved{file_->get_integer(name, "width"), file_->get_integer(name, "height"),
               file_->get_boolean(name, "maximized")};
    // Sizes from another screen stay sane: at least the window's minimum, at
    // most a large desktop.
    if (saved.width < 200 || saved.height < 200 || saved.width > 10000 || saved.height > 10000) return fallback;
    return saved;
  } catch (const Glib::Error&) {
    return fallback;
  }
}

void WindowState::setSize(const std::string& name, const Size& size) {
  file_->set_integer(name, "width", size.width);
  file_->set_integer(name, "height", size.height);
  file_->set_boolean(name, "maximized", size.maximized);
  changed_ = true;
}

double WindowState::textScale() const {
  try {
    return std::clamp(file_->get_double(readerGroup, textScaleKey), 0.5, 3.0);
  } catch (const Glib::Error&) {
    return 1.0;
  }
}

void WindowState::setTextScale(double scale) {
  file_->set_double(readerGroup, textScaleKey, scale);
  changed_ = true;
}

void WindowState::save() {
  if (!changed_) return;
  try {
    g_mkdir_with_parents(Glib::path_get_dirname(path_).c_str(), 0700);
    file_->save_to_file(path_);
    changed_ = false;
  } catch (const Glib::Error&) {
    // Remembering sizes is a comfort, never a reason to fail.
  }
}

}  // namespace kestrune::windows
