// Workspace confinement of tool paths. To resolve a path is to make it absolute against the
// working folder, drop "." and "..", and follow symbolic links as far as the path exists
// (".." after a link climbs from the link's target, as the operating system would).
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

// A path outside the workspace; `what()` is the message tools return as their error.
struct WorkspaceViolation : std::runtime_error {
  WorkspaceViolation(std::string path, std::string workspace);
  std::string path;       // the resolved path
  std::string workspace;  // the resolved workspace
};

// A path holding a NUL byte: the operating system would read only the part before it, so the
// path names another file than it shows. `what()` is the tools' error message.
struct InvalidPath : std::invalid_argument {
  InvalidPath();
};

// The absolute resolved form of a path (relative paths against the working folder). Throws
// InvalidPath for a path with a NUL byte.
std::string resolve_path(const std::string& path);

// The forms under which a tool's path argument is matched against permission rules: the path
// made absolute (relative paths taken as the tool takes them: inside the workspace, or inside
// `{workspace}/velmora_written` for `write_side`) with "." and ".." dropped, the same path
// resolved through links, and the workspace-relative form of each that lies inside it.
std::vector<std::string> permission_forms(const std::string& path, const std::optional<std::string>& workspace,
                                          bool write_side);

// Whether the resolved `path` equals or lies below the resolved `workspace`, compared by component.
bool is_within(const std::string& resolved_path, const std::string& resolved_workspace);

// Read-side paths: relative paths are taken inside the workspace. Throws WorkspaceViolation.
std::string resolve_and_validate(const std::string& file_path,
                                 const std::optional<std::string>& workspace);
// Write-side paths: relative paths land in `{workspace}/velmora_written`. Throws
// WorkspaceViolation.
std::string resolve_for_write(const std::string& file_path,
                              const std::optional<std::string>& workspace);
// A command's working folder: relative folders resolve against the working folder (not the
// workspace); no `cwd` gives the workspace as given; no workspace gives `cwd` unchanged.
std::optional<std::string> validate_cwd(const std::optional<std::string>& cwd,
                                        const std::optional<std::string>& workspace);
// `{resolved workspace}/velmora_written`, or none without a workspace.
std::optional<std::string> get_default_output_dir(const std::optional<std::string>& workspace);

}  // namespace velmora
