#include "engine/backends/ssh/owner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::ssh {
namespace {

constexpr std::string_view read_mark = "owner\n";

std::string quoted_file(const Target& target) {
  return snapshot::shell_quote(
      fmt::format("{}/{}", snapshot::snapshot_root(target), owner::file_name));
}

// The owner file of `me` written to "$skarvel_owner.new" and renamed over "$skarvel_owner".
std::string write_text(const owner::Owner& me) {
  return fmt::format("( umask 077 && printf '%s\\n' {} {} > \"$skarvel_owner.new\" && mv -f -- "
                     "\"$skarvel_owner.new\" \"$skarvel_owner\" )",
                     snapshot::shell_quote(owner::machine_line(me.machine)),
                     snapshot::shell_quote(fmt::format("host {}", me.host)));
}

} // namespace

std::string owner_guard(const Target& target, std::string_view machine, std::string_view line) {
  return fmt::format("skarvel_owner={}; if [ -f \"$skarvel_owner\" ] && grep -q '^machine ' "
                     "\"$skarvel_owner\" && ! grep -qxF {} \"$skarvel_owner\"; then cat -- "
                     "\"$skarvel_owner\"; exit {}; fi; {}",
                     quoted_file(target), snapshot::shell_quote(owner::machine_line(machine)),
                     owner_status, line);
}

std::string owner_claim(const Target& target, const owner::Owner& me, std::string_view line) {
  return owner_guard(target, me.machine,
                     fmt::format("if [ ! -f \"$skarvel_owner\" ]; then {} || exit 1; fi; {}",
                                 write_text(me), line));
}

std::string owner_read_cmd(const Target& target) {
  return fmt::format("skarvel_owner={}; if [ -f \"$skarvel_owner\" ]; then echo owner && cat -- "
                     "\"$skarvel_owner\"; fi",
                     quoted_file(target));
}

std::optional<owner::Owner> read_owner_answer(std::string_view out, bool guarded) {
  if (!guarded) {
    if (!out.starts_with(read_mark)) {
      return std::nullopt;
    }
    out.remove_prefix(read_mark.size());
  }
  return owner::parse(out.substr(0, owner::max_file_bytes));
}

std::string owner_write_cmd(const Target& target, const owner::Owner& me) {
  return fmt::format("skarvel_owner={} && ( umask 077 && mkdir -p -- {} ) && {}",
                     quoted_file(target), snapshot::shell_quote(snapshot::snapshot_root(target)),
                     write_text(me));
}

std::string roots_cmd(const Target& target) {
  return fmt::format(
      "cd -- {} 2>/dev/null || exit 0; nl='\n'; for d in *; do [ -d \"$d\" ] && [ ! -L \"$d\" ] "
      "|| continue; case $d in *\"$nl\"*) continue ;; esac; printf 'root %s\\n' \"$d\"; ls -1p "
      "-- \"$d\" 2>/dev/null | grep '/$'; if [ -f \"$d\"/{} ]; then echo owner; head -c {} -- "
      "\"$d\"/{}; printf '\\nend-owner\\n'; fi; done",
      snapshot::shell_quote(text::strip_trailing_slashes(target.dest)), owner::file_name,
      owner::max_file_bytes, owner::file_name);
}

std::vector<store::Root> read_roots(std::string_view out) {
  std::vector<store::Root> roots;
  std::vector<std::string> folders;
  std::optional<std::string> owner_text;
  const auto close = [&] {
    if (roots.empty()) {
      return;
    }
    std::vector<std::string_view> names(folders.begin(), folders.end());
    roots.back().snapshots = snapshot::newest_first(names);
    if (owner_text) {
      roots.back().owner = owner::parse(*owner_text);
    }
    folders.clear();
    owner_text.reset();
  };
  bool in_owner = false;
  for (const auto line : text::lines(out)) {
    if (in_owner) {
      if (line == "end-owner") {
        in_owner = false;
      } else {
        *owner_text += std::string(line) + "\n";
      }
    } else if (line.starts_with("root ")) {
      close();
      roots.push_back({.name = std::string(line.substr(5))});
    } else if (line == "owner") {
      in_owner = true;
      owner_text.emplace();
    } else if (line.ends_with('/')) {
      folders.emplace_back(line.substr(0, line.size() - 1));
    }
  }
  close();
  std::erase_if(roots,
                [](const store::Root& root) { return root.snapshots.empty() && !root.owner; });
  std::ranges::sort(roots, {}, &store::Root::name);
  return roots;
}

} // namespace skarvel::ssh
