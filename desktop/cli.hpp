#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "desktop/events.hpp"

// The command line as the window's engine: every long piece of work and every query of a
// destination runs as a child `skarvel -c FILE … --json`, started with an argument vector (no
// shell) and the window's environment, so secrets come from the keyring or the environment as
// they do for the command itself and never stand in an argument.
namespace skarvel::desktop {

// The `skarvel` program beside this one (as installed, or in the build folder), else the one
// on PATH; "skarvel" (found on PATH when started) when there is neither.
QString locate_cli();

// One long command (`run`, `prune`, `restore`, `verify`, `check`) whose standard output is read
// as event lines. It runs in a session of its own, so a window closed or a terminal hung up
// does not stop it; `stop` sends it SIGINT, and the command's own interrupt handling stops its
// tools and records the interruption.
class Job {
public:
  struct Handlers {
    std::function<void(const events::Event&)> event;
    std::function<void(const QString&)> error_line; // a line of the command's standard error
    std::function<void(int exit_code, bool crashed)> finished;
  };

  Job(QString program, QStringList arguments, Handlers handlers);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Starts the command; false (and `finished` with 1 after an error line) when it could not.
  bool start();
  // SIGINT to the command, once it runs; a second call sends it again, which ends it at once.
  void stop();
  bool running() const;
  const QStringList& arguments() const { return m_arguments; }

private:
  void drain(QProcess::ProcessChannel channel, QByteArray& pending, bool flush);

  QString m_program;
  QStringList m_arguments;
  Handlers m_handlers;
  std::unique_ptr<QProcess> m_process;
  QByteArray m_out;
  QByteArray m_err;
};

// One short query (`list`, `ls`, `find`, `diff`, `stats`, `log`, `init`): `done` gets the exit
// status, the whole standard output and the standard error when it ends. The query belongs to
// `owner` and is dropped with it.
struct QueryResult {
  int exit_code = -1;
  QByteArray out;
  QString err;
  bool ok() const { return exit_code == 0; }
  // The command's "error: …" line without its prefix, else its whole standard error, else
  // "skarvel exited with status N".
  QString error_text() const;
};
void query(QObject* owner, const QString& program, const QStringList& arguments,
           const std::function<void(const QueryResult&)>& done);

} // namespace skarvel::desktop
