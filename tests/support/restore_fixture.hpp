#pragma once

#include <string>

#include "engine/config.hpp"

// What the restore tests of every backend copy from: the snapshot, and a target of each kind.
namespace skarvel::test::restore_fixture {

inline const std::string snap = "2024-03-07T21-05-09";

// The ssh transport rsync gets for `laptop` (port 22, the options every target has).
inline const std::string transport_text =
    "ssh -p 22 -o StrictHostKeyChecking=accept-new -o ServerAliveInterval=15";

// An SSH target.
inline Target laptop() {
  Target target;
  target.name = "laptop";
  target.host = "192.168.1.50";
  target.user = "backup";
  target.dest = "/srv/backups/";
  target.sources = {"~/Documents", "/etc"};
  target.exclude = {"*.tmp"};
  return target;
}

// An rclone target.
inline Target cloud() {
  Target target;
  target.name = "cloud";
  target.backend = Backend::rclone;
  target.host = "myremote";
  target.dest = "backups";
  target.sources = {"~/Documents"};
  return target;
}

} // namespace skarvel::test::restore_fixture
