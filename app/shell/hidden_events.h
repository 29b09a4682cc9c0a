// Which page events wait while the window is hidden, shared by both shells.
//
// Nobody sees the traffic figures of a minimised or covered window, so their
// events are not run in the page (running one wakes the web process and
// redraws the chart): the newest one is kept and run as soon as the window
// is seen again. Every other event passes at once: the page's view of the
// connection must be right the moment the window shows.
//
// Thread-safe. Hold is called where the event is emitted, on App's threads,
// so that a held event never wakes the UI thread; Release on the UI thread
// when an event posted while the window was shown reaches it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace korvale {

class HiddenEvents {
 public:
  // Keeps `script` of event `name` instead of running it, and says so, while
  // the window is hidden and the event is one that waits.
  bool Hold(std::string_view name, std::string& script);

  // The UI thread's last check of a posted event before it runs: true when
  // the window was hidden meanwhile. The script is kept unless a newer one
  // is held already.
  bool HoldLate(std::string_view name, std::string& script);

  // The window was hidden or shown. Returns the script to run now: the
  // event held while hidden when the window is shown, else empty.
  std::string SetHidden(bool hidden);

 private:
  std::mutex mu_;
  bool hidden_ = false;
  std::string held_;  // the newest traffic event while hidden
};

}  // namespace korvale
