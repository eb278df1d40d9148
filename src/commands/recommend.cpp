/*
 * Scans the machine for locations worth backing up, lists them by group and turns them into one
 * suggested target. The target is rendered through a Config that holds nothing else, so the text
 * can be pasted or appended as a block of its own. Without --write the block is only printed and
 * the config file is left alone. With it, the suggestion is validated and then added to the end of
 * the file by write_target.
 */
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/io.hpp"
#include "engine/recommend.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// symlink_status looks at the link and not at what it points to, so a dangling link counts as an
// existing entry. write_target then tries to load it instead of taking the path for a free one.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

// Appends the rendered block to the config file, keeping every byte already there.
Result<void> write_target(const std::string& config_path, const std::string& name,
                          const std::string& rendered) {
  const std::filesystem::path path(config_path);
  std::string text;
  if (entry_exists(path)) {
    // Loaded in full although only the name is looked up: a config that does not load is refused
    // here, before the block is added to it. A missing file skips this step and starts out with
    // the block alone.
    SKARVEL_TRY_ASSIGN(const Config existing, load_config({config_path, std::nullopt}));
    if (existing.target(name) != nullptr) {
      return Error::make("a target named '{}' already exists in {} — pick another --name", name,
                         config_path);
    }
    SKARVEL_TRY_ASSIGN(text, io::read_file(path), "could not read {}", config_path);
    // Ends an unfinished last line, so that the block cannot run into it. The newline after this
    // one leaves a blank line between: "a = 1" and "a = 1\n" both become "a = 1\n\n" before the
    // block.
    if (text.empty() || text.back() != '\n') {
      text += '\n';
    }
    text += '\n';
  }
  text += rendered;
  // The whole text goes out, old content first, and not just the new block; `text` must therefore
  // hold the complete file by now.
  SKARVEL_TRY(io::write_private(path, text), "could not write {}", config_path);
  return {};
}

void print_listing(const std::vector<recommend::Found>& found) {
  terminal().out("Suggested for backup on this machine:\n");
  // The groups decide the order of the listing; within one group the entries keep the order of the
  // scan.
  for (const recommend::Group group : recommend::groups()) {
    bool any = false;
    for (const recommend::Found& entry : found) {
      if (entry.candidate.group != group) {
        continue;
      }
      // The heading waits for the first entry of its group, so a group without entries prints
      // neither a heading nor the blank line after it.
      if (!any) {
        terminal().out(fmt::format("  {}", recommend::heading(group)));
        any = true;
      }
      // The path as suggested is padded to 22 columns, with the expanded one after it. A longer
      // path is not cut, it only pushes the rest of its line to the right.
      terminal().out(fmt::format("    {:<22} {}{}", entry.candidate.path, entry.expanded.string(),
                                 entry.candidate.sensitive ? "  [sensitive]" : ""));
    }
    if (any) {
      terminal().out("");
    }
  }
  if (recommend::has_sensitive(found)) {
    terminal().out("Some locations hold keys/credentials ([sensitive]). If the target is\n"
                   "off-box or untrusted, set a `crypt_password` on it so they're encrypted\n"
                   "at rest — and keep a copy of that passphrase somewhere safe.\n");
  }
}

} // namespace

// The listing and the rendering come before the choice between printing and writing, so both ways
// show the same suggestions and use the same block.
Result<void> recommend(const std::string& config_path, const cli::Recommend& options) {
  const std::vector<recommend::Found> found = recommend::scan();
  if (found.empty()) {
    terminal().out("No suggested locations were found on this machine.\n"
                   "Add sources by hand instead — start with `skarvel init`.");
    return {};
  }
  print_listing(found);

  Config suggestion;
  suggestion.targets.push_back(recommend::suggested_target(options.name, found));
  SKARVEL_TRY_ASSIGN(const std::string rendered, suggestion.render(),
                     "could not render the suggested target");

  if (!options.write) {
    terminal().out(fmt::format("Fill in host/user/dest, then paste this into {}:\n", config_path));
    terminal().out(rendered);
    terminal().out("Or re-run with --write to append it to the config automatically.");
    return {};
  }

  // A name the loader would refuse (say "latest" or "a/b") would leave a file that no
  // command can read any more, so it is refused before anything is written.
  SKARVEL_TRY(suggestion.validate());
  SKARVEL_TRY(write_target(config_path, options.name, rendered));
  terminal().out(fmt::format("Added target '{}' to {}.", options.name, config_path));
  terminal().out(
      fmt::format("Set its host/user/dest, then run: skarvel verify --target {}", options.name));
  return {};
}

extern const cli::Entry recommend_command = cli::command<cli::Recommend>(
    "recommend", "Suggest what to back up on this machine (OS-aware), as a ready target",
    [](cli::Options& options, cli::Recommend& record) {
      options.value({"--name", "NAME", "Name for the suggested target", false, true}, record.name);
      options.flag({"--write",
                    {},
                    "Append the suggested [[target]] to the config instead of only printing it"},
                   record.write);
    },
    [](const cli::Cli& cli, const cli::Recommend& options) {
      return recommend(config_file(cli).path, options);
    });

} // namespace skarvel::commands
