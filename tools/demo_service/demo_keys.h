// The demo service's per-user material: a local certificate authority, the certificate of "localhost"
// with a backup key for the pin table, and the demo Minisign key pair. Made on first use, kept afterwards;
// the certificate is reissued with the same key when it nears its end, so the pins stay valid.
#pragma once

#include <string>

#include "core/error.h"

namespace ef::demo {

struct DemoHome {
    std::string dir;
    std::string caCert() const { return dir + "/ca.pem"; }
    std::string caKey() const { return dir + "/ca.key"; }
    std::string serverCert() const { return dir + "/server.pem"; }
    std::string serverKey() const { return dir + "/server.key"; }
    std::string backupKey() const { return dir + "/server-backup.key"; }
    std::string pins() const { return dir + "/pins.txt"; }
    std::string minisignPub() const { return dir + "/minisign.pub"; }
    std::string minisignKey() const { return dir + "/minisign.key"; }
    std::string site() const { return dir + "/site"; }
    std::string accounts() const { return dir + "/accounts.json"; }
};

// EF_DEMO_HOME, else $XDG_DATA_HOME/emberfield-demo, else ~/.local/share/emberfield-demo.
std::string defaultDemoHome();

// Makes whatever is missing (or a certificate about to expire); `log` receives one line per thing made.
Status initDemoHome(const DemoHome& home, std::string* log);

// The pin text of the SubjectPublicKeyInfo of a PEM certificate or private key file.
Result<std::string> pinOfCertFile(const std::string& pemPath);
Result<std::string> pinOfKeyFile(const std::string& pemPath);

}  // namespace ef::demo
