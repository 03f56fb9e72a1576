#pragma once
// What the scripts read of world streaming. The streaming service sits above the scripts, so it
// answers through this interface (and a test through its own stand-in); the scripts reach it
// through GameContext.

namespace qv {

class ScriptStreaming {
 public:
  virtual ~ScriptStreaming() = default;

  /// Streamed cells of the running level; 0 for a level that is not split into cells.
  virtual int CellCount() const = 0;
  /// Cells loaded now.
  virtual int LoadedCount() const = 0;
  /// Cells being prepared: started and not yet added, finished or not.
  virtual int PendingCount() const = 0;
};

}  // namespace qv
