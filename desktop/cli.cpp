/*
 * Runs the command as a child process in two ways. A Job is for long work: start() launches it,
 * drain() cuts its two output streams into lines as they arrive, and the handlers get parsed
 * events, error lines and finally the end. query() is for short work: it collects nothing until
 * the process ends, then hands everything over in one QueryResult. Both need a running Qt event
 * loop to deliver their results, and both turn a failed launch into an ordinary result with exit
 * code 1.
 */
#include "desktop/cli.hpp"

#include <csignal>
#include <ranges>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

namespace skarvel::desktop {

QString locate_cli() {
  QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/skarvel");
  // A directory can carry the execute bit too, hence the isFile() check.
  if (const QFileInfo info(beside); info.isFile() && info.isExecutable()) {
    return beside;
  }
  const QString on_path = QStandardPaths::findExecutable(QStringLiteral("skarvel"));
  return on_path.isEmpty() ? QStringLiteral("skarvel") : on_path;
}

Job::Job(QString program, QStringList arguments, Handlers handlers)
    : m_program(std::move(program)), m_arguments(std::move(arguments)),
      m_handlers(std::move(handlers)), m_process(std::make_unique<QProcess>()) {}

Job::~Job() {
  // The signal lambdas capture `this`, so they are disconnected before the Job goes away.
  // Releasing the pointer then keeps QProcess's destructor, which would kill the child, from
  // running.
  if (m_process->state() != QProcess::NotRunning) {
    // Dropped while it runs (the program is ending): leave the command to finish its work,
    // as it would from a terminal that was closed.
    m_process->disconnect();
    (void)m_process.release();
  }
}

bool Job::start() {
  QProcess& process = *m_process;
  process.setProgram(m_program);
  process.setArguments(m_arguments);
  // Runs in the child between fork and exec, where only async-signal-safe calls such as setsid()
  // are allowed.
  process.setChildProcessModifier([] { (void)::setsid(); });
  QObject::connect(&process, &QProcess::readyReadStandardOutput,
                   [this] { drain(QProcess::StandardOutput, m_out, false); });
  QObject::connect(&process, &QProcess::readyReadStandardError,
                   [this] { drain(QProcess::StandardError, m_err, false); });
  QObject::connect(&process, &QProcess::finished, [this](int code, QProcess::ExitStatus status) {
    // Flushes both channels before reporting the end, so a last line without a newline still
    // reaches its handler ahead of `finished`.
    drain(QProcess::StandardOutput, m_out, true);
    drain(QProcess::StandardError, m_err, true);
    if (m_handlers.finished) {
      m_handlers.finished(status == QProcess::CrashExit ? -1 : code, status == QProcess::CrashExit);
    }
  });
  QObject::connect(&process, &QProcess::errorOccurred, [this](QProcess::ProcessError error) {
    // QProcess emits no finished() when a launch fails, so the end is reported here. A crash does
    // emit it, and handling that here as well would report the end twice.
    if (error == QProcess::FailedToStart) {
      if (m_handlers.error_line) {
        m_handlers.error_line(
            QStringLiteral("could not start %1: %2").arg(m_program, m_process->errorString()));
      }
      if (m_handlers.finished) {
        m_handlers.finished(1, false);
      }
    }
  });
  process.start(QIODevice::ReadOnly);
  // Blocks the calling thread for up to 5 seconds.
  return process.waitForStarted(5000);
}

void Job::stop() {
  const qint64 pid = m_process->processId();
  // The pid is 0 while no process runs, and kill() with 0 would signal the window's own process
  // group.
  if (pid > 0 && m_process->state() == QProcess::Running) {
    (void)::kill(static_cast<pid_t>(pid), SIGINT);
  }
}

bool Job::running() const { return m_process->state() != QProcess::NotRunning; }

void Job::drain(QProcess::ProcessChannel channel, QByteArray& pending, bool flush) {
  m_process->setReadChannel(channel);
  pending += m_process->readAll();
  qsizetype end = 0;
  // Without `flush` an unfinished line stays in `pending` for the next call: "ab\ncd" delivers
  // "ab" and keeps "cd". With it, "cd" is delivered as well.
  while ((end = pending.indexOf('\n')) >= 0 || (flush && !pending.isEmpty())) {
    const QByteArray line = end >= 0 ? pending.left(end) : pending;
    pending.remove(0, end >= 0 ? end + 1 : pending.size());
    if (channel == QProcess::StandardOutput) {
      if (auto event = events::read_event(line.toStdString()); event && m_handlers.event) {
        m_handlers.event(*event);
      }
    } else if (m_handlers.error_line) {
      m_handlers.error_line(QString::fromUtf8(line));
    }
  }
}

QString QueryResult::error_text() const {
  const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  // Searches from the end, so the last of several error lines wins.
  for (const QString& line : std::ranges::reverse_view(lines)) {
    if (line.startsWith(QStringLiteral("error: "))) {
      return line.mid(7);
    }
  }
  if (!err.trimmed().isEmpty()) {
    return err.trimmed();
  }
  return QStringLiteral("skarvel exited with status %1").arg(exit_code);
}

void query(QObject* owner, const QString& program, const QStringList& arguments,
           const std::function<void(const QueryResult&)>& done) {
  auto* process = new QProcess(owner);
  QObject::connect(process, &QProcess::finished,
                   [process, done](int code, QProcess::ExitStatus status) {
                     QueryResult result;
                     result.exit_code = status == QProcess::CrashExit ? -1 : code;
                     result.out = process->readAllStandardOutput();
                     result.err = QString::fromUtf8(process->readAllStandardError());
                     // The process is the sender of the signal being handled, so its deletion
                     // waits for the event loop.
                     process->deleteLater();
                     done(result);
                   });
  QObject::connect(
      process, &QProcess::errorOccurred, [process, program, done](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) {
          return;
        }
        QueryResult result;
        result.exit_code = 1;
        // Carries the "error: " prefix so that error_text() finds this line and strips it.
        result.err =
            QStringLiteral("error: could not start %1: %2").arg(program, process->errorString());
        process->deleteLater();
        done(result);
      });
  process->start(program, arguments, QIODevice::ReadOnly);
}

} // namespace skarvel::desktop
