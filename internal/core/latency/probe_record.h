// The record of each probe core alive, for the one case its parent-death
// signal cannot cover (there is none on macOS): an application that was
// killed while testing. The record "korvale-probe-<pid>.pid" in the run
// directory holds the core's process id, the application's and the core's
// private directory; the next start of a probe core ends every core whose
// application has gone, if it still is that core (its command line names its
// private directory), and removes the records.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvale {

// The directory the probe cores' private directories and records are made
// in: `runDir`, or $TMPDIR, or /tmp.
std::string ProbeBaseDir(const std::string& runDir);

class ProbeRecord {
 public:
  ProbeRecord() = default;
  // Writes the record of `core` in `base`. A record that cannot be written is
  // only a missing second line of defence: the core still ends with its
  // application on Linux and is stopped with its test everywhere.
  ProbeRecord(const std::string& base, pid_t core, const std::string& privateDir);
  ProbeRecord(ProbeRecord&& other) noexcept;
  ProbeRecord& operator=(ProbeRecord&& other) noexcept;
  ProbeRecord(const ProbeRecord&) = delete;
  ProbeRecord& operator=(const ProbeRecord&) = delete;
  ~ProbeRecord() { Remove(); }
  void Remove();

 private:
  std::string path_;
};

// Ends the probe cores left in ProbeBaseDir(runDir) by applications that
// have ended, as described above.
void EndLeftoverProbeCores(const std::string& runDir);

}  // namespace korvale
