/*
 * Runs a target's `before` and `after` hook lines and turns what happened into events, results and
 * error texts. Both entry points go through `run_one`, which builds the process with `command`,
 * hands it to the caller's runner and reports start, output and end to the sink. They differ in
 * what they make of the result: `before` stops at the first line that does not succeed and tells a
 * skip from a failure, while `after` runs them all and leaves failures to the events. The context,
 * with the variables to withhold, is prepared beforehand and shared by all lines.
 */
#include "engine/hooks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/secrets.hpp"
#include "engine/text.hpp"
#include "engine/transfer.hpp"

namespace skarvel::hooks {
namespace {

// Every message that names a hook takes its wording from here, with the line escaped for display.
std::string hook_name(events::HookPoint point, std::string_view line) {
  return fmt::format("{} hook '{}'", events::key(point), text::escape_name(line));
}

// The last lines the hook wrote on stderr, else on stdout, so that "echo 'on battery'; exit 75"
// says why too.
const std::vector<std::string>& last_lines(const process::Exit& exit) {
  // One line on stderr is enough to hide all of stdout; the two are not mixed. The result refers
  // into `exit`, so it must not outlive it.
  return exit.err_tail.empty() ? exit.out_tail : exit.err_tail;
}

std::string last_said(const process::Exit& exit) {
  const auto& lines = last_lines(exit);
  return lines.empty() ? std::string() : lines.back();
}

// Runs one line as `point`'s hook, reporting it; the exit, or "{hook} could not be started".
Result<process::Exit> run_one(events::HookPoint point, const std::string& line,
                              const Context& context, const std::optional<Ending>& ending,
                              const process::Runner& runner, events::Sink& sink) {
  // Each start reported here is matched by the `HookDone` at the end, even when the process could
  // not be started.
  sink.report(events::HookStarted{point, line});
  const auto started = std::chrono::steady_clock::now();
  // The handler holds `sink` by reference, and each line is copied into its event because it
  // arrives as a view.
  auto ran = runner(
      command(line, context, ending, [&sink](process::Channel channel, std::string_view said) {
        sink.report(events::ToolOutput{channel == process::Channel::out ? events::Stream::out
                                                                        : events::Stream::err,
                                       std::string(said)});
      }));
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
  events::HookDone done{.point = point, .command = line, .seconds = seconds.count()};
  if (!ran) {
    // The wrapped error goes back into `ran`, so the event and the caller get the same message.
    ran = std::move(ran).error().context("{} could not be started", hook_name(point, line));
    done.error = ran.error().message();
  } else {
    done.code = ran->code;
    done.timed_out = ran->timed_out;
    // A timeout is checked apart from the status: a hook stopped for running too long is not ok,
    // whatever its exit says.
    done.ok = ran->success() && !ran->timed_out;
    // Exit 75 from a `before` hook is a request, so `ok` is false but no error is set. From an
    // `after` hook, or after a timeout, the same status is an ordinary failure.
    const bool skips =
        point == events::HookPoint::before && ran->code == skip_status && !ran->timed_out;
    if (!done.ok && !skips) {
      done.error = failure(point, line, *ran, context.timeout).message();
    }
  }
  sink.report(done);
  return ran;
}

} // namespace

std::string_view to_string(Outcome outcome) {
  switch (outcome) {
  case Outcome::partial:
    return "partial";
  case Outcome::failed:
    return "failed";
  case Outcome::skipped:
    return "skipped";
  // Leaves the switch for the return at the end, so that the function returns on every path; with
  // no `default`, compilers can warn about an outcome that is not listed.
  case Outcome::ok:
    break;
  }
  return "ok";
}

std::vector<std::pair<std::string, std::string>> environment(const Context& context,
                                                             const std::optional<Ending>& ending) {
  std::vector<std::pair<std::string, std::string>> env{
      {"SKARVEL_TARGET", context.target},
      {"SKARVEL_SNAPSHOT", context.snapshot},
      {"SKARVEL_DRY_RUN", context.dry_run == DryRun::yes ? "1" : "0"},
  };
  // Both variables are set whenever there is an ending, the error even when it is empty. A
  // `before` hook has no ending and is given neither.
  if (ending) {
    env.emplace_back("SKARVEL_OUTCOME", std::string(to_string(ending->outcome)));
    env.emplace_back("SKARVEL_ERROR", ending->error);
  }
  return env;
}

std::vector<std::string> secret_variables(const Config& config) {
  std::vector<std::string> names{"SKARVEL_PASSWORD", "SKARVEL_CRYPT_PASSWORD"};
  for (const Target& target : config.targets) {
    for (const std::string_view field : secrets::field_names()) {
      const std::string* text = secrets::field_text(target, field);
      // A null pointer means there is no text to examine for this field of this target.
      if (text == nullptr) {
        continue;
      }
      const auto source = secrets::parse(*text, target.name, field);
      // Only `env` references name a variable; other kinds add nothing. A name is listed once, so
      // two targets that both refer to NAS_PW give one entry.
      if (source.kind == secrets::SecretSource::Kind::env &&
          std::ranges::find(names, source.value) == names.end()) {
        names.push_back(source.value);
      }
    }
  }
  return names;
}

Context context(const Target& target, std::string snapshot, DryRun dry_run,
                std::vector<std::string> withheld) {
  // The target's name is copied, so the context does not depend on `target` afterwards.
  return Context{.target = target.name,
                 .snapshot = std::move(snapshot),
                 .dry_run = dry_run,
                 .timeout = std::chrono::seconds(target.hook_timeout),
                 .withheld = std::move(withheld)};
}

process::Command command(const std::string& line, const Context& context,
                         const std::optional<Ending>& ending, process::LineHandler on_line) {
  process::Command command;
  // The line is a single argument, so quoting, pipes and variables in it are left to the shell.
  command.argv = {"/bin/sh", "-c", line};
  command.env = environment(context, ending);
  // Withheld variables are removed by name, separately from the ones set for the hook above.
  command.unset = context.withheld;
  command.in = process::In::null;
  command.out = process::Out::lines;
  command.err = process::Out::lines;
  command.on_line = std::move(on_line);
  command.bond = process::Bond::may_finish;
  command.group = process::Group::own;
  command.timeout = context.timeout;
  return command;
}

Error failure(events::HookPoint point, std::string_view line, const process::Exit& exit,
              std::chrono::seconds timeout) {
  const std::string name = hook_name(point, line);
  // A timeout is reported first, with the limit, since the exit of a stopped process would not
  // tell why it ended.
  if (exit.timed_out) {
    return Error::make("{} did not end within {} and was stopped", name,
                       transfer::duration(timeout));
  }
  return process::with_cause(process::failure(name, exit), last_said(exit));
}

std::optional<Stopped> before(const std::vector<std::string>& lines, const Context& context,
                              const process::Runner& runner, events::Sink& sink) {
  for (const std::string& line : lines) {
    // Asked before each line, so a stop request during one hook keeps the next from starting. The
    // result is a failure, not a skip, and has no output.
    if (process::stop_requested()) {
      return Stopped{Error("interrupted")};
    }
    auto ran = run_one(events::HookPoint::before, line, context, std::nullopt, runner, sink);
    if (!ran) {
      return Stopped{std::move(ran).error()};
    }
    // Must come before the general check below: 75 is not a success either and would otherwise end
    // as a failure.
    if (ran->code == skip_status && !ran->timed_out) {
      return Stopped{
          process::with_cause(Error::make("{} asked to skip this backup (exit {})",
                                          hook_name(events::HookPoint::before, line), skip_status),
                              last_said(*ran)),
          true, last_lines(*ran)};
    }
    // The remaining lines are not run; the hook's last lines go along for the caller to show.
    if (!ran->success() || ran->timed_out) {
      return Stopped{failure(events::HookPoint::before, line, *ran, context.timeout), false,
                     last_lines(*ran)};
    }
  }
  return std::nullopt;
}

void after(const std::vector<std::string>& lines, const Context& context, const Ending& ending,
           const process::Runner& runner, events::Sink& sink) {
  // Results are dropped on purpose, as `run_one` has already reported any failure. There is no
  // check for a stop request here, so the hooks also run after an interrupted backup.
  for (const std::string& line : lines) {
    (void)run_one(events::HookPoint::after, line, context, ending, runner, sink);
  }
}

} // namespace skarvel::hooks
