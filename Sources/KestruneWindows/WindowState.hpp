// What the windows remember between runs: their sizes and the Reader's text
// size, in a key file of the user's state folder
// ($XDG_STATE_HOME/kestrune/windows.ini). A missing or unreadable file is a
// first run.
#pragma once

#include <string>

#include <glibmm.h>

namespace kestrune::windows {

class WindowState {
 public:
  struct Size {
    int width = 0;
    int height = 0;
    bool maximized = false;
  };

  /// Reads the file once.
  WindowState();

  /// The size saved for the window `name`, or `fallback`.
  Size size(const std::string& name, Size fallback) const;
  void setSize(const std::string& name, const Size& size);
  double textScale() const;
  void setTextScale(double scale);

  /// Writes the file when something changed; quietly gives up when it cannot.
  void save();

 private:
  std::string path_;
  Glib::RefPtr<Glib::KeyFile> file_ = Glib::KeyFile::create();
  bool changed_ = false;
};

}  // namespace kestrune::windows
