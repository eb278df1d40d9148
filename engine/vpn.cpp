#include "engine/vpn.hpp"

#include <string>
#include <vector>

#include "engine/text.hpp"

namespace skarvel::vpn {
namespace {

process::Command nmcli(std::vector<std::string> args) {
  process::Command command;
  command.argv = {"nmcli"};
  command.argv.insert(command.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  command.in = process::In::null;
  command.out = process::Out::capture;
  command.err = process::Out::capture;
  return command;
}

} // namespace

bool is_active(std::string_view name, const process::Runner& runner) {
  auto exit = runner(nmcli({"-g", "GENERAL.STATE", "connection", "show", "id", std::string(name)}));
  if (!exit || exit->code != 0) {
    return false;
  }
  const std::string state = text::lossy_utf8(exit->out);
  return text::to_lower_ascii(text::trim(state)) == "activated";
}

Result<void> up(std::string_view name, const process::Runner& runner) {
  auto exit = runner(nmcli({"connection", "up", "id", std::string(name)}));
  if (!exit) {
    // The runner's own wording is replaced; its innermost cause is the system's reason.
    const auto& chain = exit.error().chain();
    Error reason(chain.empty() ? std::string() : chain.back());
    return std::move(reason).context("could not run nmcli (is NetworkManager installed?)");
  }
  if (exit->code != 0) {
    const std::string err = text::lossy_utf8(exit->err);
    return Error::make("could not bring up VPN \"{}\": {}", name, text::trim(err));
  }
  return {};
}

void down(std::string_view name, const process::Runner& runner) {
  // Run to its end even when we are killed meanwhile: a connection left up is ours to close.
  process::Command command = nmcli({"connection", "down", "id", std::string(name)});
  command.bond = process::Bond::may_finish;
  (void)runner(command);
}

} // namespace skarvel::vpn
