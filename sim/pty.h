// A pseudo-terminal pair for the simulated scale, and the symlink that stands for its device.
#pragma once

#include <string>

namespace xbpisim {

class PseudoTerminal {
 public:
  // Opens a new pair, raw on both sides; throws std::runtime_error with the failing call.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

 private:
  int master_ = -1;
  // The simulator keeps the slave open itself: without it the master reads EIO and polls as
  // hung up whenever no client has the device open, and the line discipline would fall back to
  // its cooked defaults (echo!) between clients.
  int slave_ = -1;
  std::string slavePath_;
};

// Points `link` at `target`, replacing an earlier symlink atomically. Refuses to replace anything
// that is not a symlink. Throws std::runtime_error.
void pointSymlink(const std::string& link, const std::string& target);
// Removes `link` if it is a symlink to `target`; leaves anything else alone.
void removeSymlinkTo(const std::string& link, const std::string& target);

}  // namespace xbpisim
