/*
 * Test helpers for the updater. A loopback HTTP server answers each request with a canned response
 * chosen by path, and it can send that response whole, in timed pieces, endlessly or without ever
 * closing. UpdateSigning builds a throwaway certificate authority and a set of leaf certificates
 * once, using the openssl command line. It then wraps payloads into tar.gz packages and CMS
 * signatures, packs plain tar archives, and installs fresh copies of the install helper. Every
 * file it makes lives under one temporary folder, and each piece of work gets its own numbered
 * subfolder from newFolder().
 */
#include "UpdaterTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include "TandrelApp/Support/UserDefaults.h"
#include "TandrelApp/Updater/Package/SafeFiles.h"

namespace {

// Reason phrase for the status line. Statuses other than 200, 204 and 404 all get the placeholder
// "Status", which HTTP clients do not interpret.
QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

// Runs a command in `folder` with stdout and stderr merged, waiting up to 60 seconds. A crash or a
// non-zero exit records a gtest failure with the command line and its output, but the caller
// carries on.
void run(const QString& program, const QStringList& arguments, const QString& folder) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(60000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString() << ": "
                      << process.readAll().toStdString();
    }
}

// Creates any missing parent folders first, so callers can pass nested relative paths such as
// "a/b/c".
void write(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(contents);
}

QByteArray read(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Extension lines for a leaf certificate that may only sign code. They are fed to openssl through
// an -extfile.
const char* const codeSigning = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=codeSigning\n";

} // namespace

// Uses lstat, so a symlink is described as the link itself and is never followed. A path that
// cannot be stat'ed reads "gone" rather than failing.
std::map<QString, QString> snapshot(const QString& folder) {
    std::map<QString, QString> tree;
    const auto describe = [](const QString& path) {
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            return QStringLiteral("gone");
        }
        // Mode in octal, then owner uid, then contents or link target. A regular file holding "hi"
        // with mode 0644 and uid 1000 reads "100644 1000 hi".
        QString text = QString::number(status.st_mode, 8) + QLatin1Char(' ') + QString::number(status.st_uid);
        if (S_ISREG(status.st_mode)) {
            text += QLatin1Char(' ') + QString::fromUtf8(read(path));
        } else if (S_ISLNK(status.st_mode)) {
            text += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        }
        return text;
    };
    // The root is keyed ".", so a change to the folder's own mode or owner also shows up as a
    // difference.
    tree[QStringLiteral(".")] = describe(folder);
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        tree[QDir(folder).relativeFilePath(path)] = describe(path);
    }
    return tree;
}

// Each byte is drawn uniformly from 0 to 255.
std::string incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = char(QRandomGenerator::global()->bounded(256));
    }
    return bytes;
}

UpdateChecker::Environment checkerEnvironment(const LocalFeedServer& server, QStringList arguments,
                                              std::function<void(const UpdateRelease&)> install) {
    // The feed limit is 1 << 20 = 1 MiB and a check may take 60 seconds. The system version lambda
    // always reports 14.5.0.
    return {
        .defaults = &UserDefaults::standard(),
        .infoFeedURL = server.url("/feed.json").toStdString(),
        .currentVersion = "1.2.0",
        .currentBuild = 5,
        .systemVersion =
            [] {
                return OperatingSystemVersion{14, 5, 0};
            },
        .arguments = std::move(arguments),
        .install = std::move(install),
        .feedLimit = 1 << 20,
        .checkTimeLimit = std::chrono::seconds(60),
    };
}

// The team lambda captures its own copy of `team` and returns it on every call. Passing nullopt
// makes the installer see no signing team.
UpdateInstaller::Environment installerEnvironment(UpdateTools tools, bool dryRun, const QString& temporary,
                                                  std::optional<std::string> team) {
    UpdateInstaller::Environment environment;
    environment.tools = std::move(tools);
    environment.teamIdentifier = [team] {
        return team;
    };
    environment.dryRun = dryRun;
    environment.temporaryDirectory = temporary;
    return environment;
}

LocalFeedServer::LocalFeedServer() {
    // Port 0 lets the system choose a free port. url() reads back the port it chose.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // Drains every pending connection, because one newConnection signal can cover several
        // sockets.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            // The buffer is shared by the lambda's copies and outlives each readyRead call, so a
            // request head split over several reads is reassembled.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // Waits for the blank line that ends the head. The "answered" property stops later
                // reads (such as a request body or pipelined bytes) from triggering a second
                // response on the same socket.
                if (!buffer->contains("\r\n\r\n") || socket->property("answered").toBool()) {
                    return;
                }
                socket->setProperty("answered", true);
                std::map<QString, QString> request;
                // Splits on '\n' only; trimmed() below removes the trailing '\r' from each header
                // line.
                const auto lines = buffer->left(buffer->indexOf("\r\n\r\n")).split('\n');
                // The path is the second space-separated word of the request line, e.g.
                // "/feed.json" from "GET /feed.json HTTP/1.1". It is kept with any query string
                // and is empty if that word is missing.
                request["path"] = QString::fromUtf8(lines.front().split(' ').value(1));
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const QByteArray line = lines[i].trimmed();
                    const auto colon = line.indexOf(':');
                    // Lines without a colon, or starting with one, are skipped. Names are
                    // lower-cased, so "Range: bytes=0-" is stored as "range" → "bytes=0-". A
                    // repeated header keeps its last value.
                    if (colon > 0) {
                        request[QString::fromUtf8(line.left(colon)).toLower()] =
                            QString::fromUtf8(line.mid(colon + 1).trimmed());
                    }
                }
                // Logged before answering, so a test sees the request even when the response never
                // finishes.
                requests.push_back(request);
                socket->setProperty("path", request["path"]);
                answer(socket);
            });
            // The socket and the timers parented to it are freed once the client hangs up. Because
            // the timer lambdas use the socket as their context, they stop with it.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

// Always the IPv4 loopback literal, matching the address the server listens on.
QString LocalFeedServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
}

void LocalFeedServer::answer(QTcpSocket* socket) {
    const QString path = socket->property("path").toString();
    const auto found = responses_.find(path);
    // A path that was never served gets a 404 with the body "not here".
    const Response response = found != responses_.end() ? found->second : Response{404, "not here"};
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + " " + reason(response.status) + "\r\n";
    // Without Content-Length, "Connection: close" means the client can only tell the body ended
    // when the socket closes.
    if (response.announceLength) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    head += response.headers + "Connection: close\r\n\r\n";
    socket->write(head);
    if (response.endless) {
        // The body again and again, a piece at a time, as fast as the client takes it.
        auto* timer = new QTimer(socket);
        // The offset persists across ticks, so each piece continues where the previous one stopped
        // in the repeating body.
        auto offset = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, offset, response] {
            // With no piece size, each tick sends one full copy of the body.
            const qsizetype size = response.pieceSize > 0 ? response.pieceSize : response.body.size();
            // Skips a tick while more than 1 MiB is still queued, so memory stays bounded when the
            // client reads slowly.
            if (socket->bytesToWrite() > (1 << 20)) {
                return;
            }
            QByteArray piece;
            // Fills the piece by wrapping around the body. With body "abc" and pieceSize 5, the
            // first piece is "abc" then "ab", leaving the offset at 2, so the next piece starts
            // with "c".
            while (piece.size() < size) {
                const QByteArray part = response.body.mid(*offset, size - piece.size());
                piece += part;
                *offset = (*offset + part.size()) % response.body.size();
            }
            socket->write(piece);
        });
        timer->start(int(response.pieceInterval.count()));
        return;
    }
    // Sends the body once and never disconnects, so the client keeps waiting for more.
    if (response.stall) {
        socket->write(response.body);
        return;
    }
    // The plain case: everything at once, then close.
    if (response.pieceSize <= 0) {
        socket->write(response.body);
        socket->disconnectFromHost();
        return;
    }
    auto* timer = new QTimer(socket);
    auto offset = std::make_shared<qsizetype>(0);
    // Sends one piece per tick and closes after the last one. With 10 bytes and pieceSize 4, the
    // pieces are 4, 4 and 2 bytes; the offset reaches 12 ≥ 10, so the timer stops.
    connect(timer, &QTimer::timeout, socket, [socket, timer, offset, response] {
        socket->write(response.body.mid(*offset, response.pieceSize));
        *offset += response.pieceSize;
        if (*offset >= response.body.size()) {
            timer->stop();
            socket->disconnectFromHost();
        }
    });
    timer->start(int(response.pieceInterval.count()));
}

// A function-local static, built on first use. The costly openssl work runs once per test process,
// and every later call shares the same folder and certificates.
UpdateSigning& UpdateSigning::shared() {
    static UpdateSigning signing;
    return signing;
}

// Order matters: each issuer's .key and .pem must exist before certificate() signs with it. So the
// two self-signed roots come first, then ca's leaves and intermediates, then the leaves issued by
// those intermediates.
UpdateSigning::UpdateSigning() {
    const QString dir = folder_.path();
    const auto authority = [&dir](const QString& name, const QString& subject) {
        run("openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             name + ".key", "-out", name + ".pem", "-days", "30", "-subj", subject, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
            dir);
    };
    authority("ca", "/CN=Corvane Test Update Authority");
    authority("system-ca", "/CN=Some Authority In The System Store");
    const QString ca = dir + "/ca";
    certificate("TEAMA", "/OU=TEAMA/CN=Developer ID Installer: Qorvix (TEAMA)", ca, codeSigning);
    certificate("TEAMB", "/OU=TEAMB/CN=Developer ID Installer: Someone Else (TEAMB)", ca, codeSigning);
    // Its unit is TEAMB while its common name ends in "(TEAMA)", so only a check of the unit tells
    // it apart from TEAMA's certificate.
    certificate("impostor", "/OU=TEAMB/CN=Developer ID Installer: Not Us (TEAMA)", ca, codeSigning);
    certificate("tls", "/OU=TEAMA/CN=Developer ID Installer: Qorvix (TEAMA)", ca,
                "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    certificate("purposeless", "/OU=TEAMA/CN=Developer ID Installer: Qorvix (TEAMA)", ca,
                "keyUsage=critical,digitalSignature\n");
    // A relative name's attributes are sorted by their encoding: the longer unit comes after the name, and
    // a one-line rendering shows it behind the name ("CN = ... + OU = ...").
    certificate(
        "two-units",
        "/CN=Developer ID Installer: Qorvix (TEAMA)+OU=TEAMB, a unit of somebody else entirely/OU=TEAMA", ca,
        codeSigning);
    // Extensions for an intermediate authority. Each of the two intermediates adds a different
    // extended key usage restriction.
    const QString intermediate = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
    certificate("tls-ca", "/CN=Corvane Test TLS Authority", ca,
                intermediate + "extendedKeyUsage=serverAuth\n");
    certificate("code-ca", "/CN=Corvane Test Code Signing Authority", ca,
                intermediate + "extendedKeyUsage=codeSigning\n");
    // The issuer is passed as a path without extension; certificate() appends ".pem" and ".key".
    certificate("via-tls-ca", "/OU=TEAMA/CN=Developer ID Installer: Qorvix (TEAMA)", dir + "/tls-ca",
                codeSigning);
    certificate("via-code-ca", "/OU=TEAMA/CN=Developer ID Installer: Qorvix (TEAMA)", dir + "/code-ca",
                codeSigning);
    certificate("via-system-ca", "/OU=TEAMA/CN=Developer ID Installer: Qorvix (TEAMA)", dir + "/system-ca",
                codeSigning);
    // An elevator that simply executes its arguments as the current user.
    script("pass-through", "exec \"$@\"");
}

// Makes a fresh P-256 key and CSR, then has `issuer` sign it for 30 days with `extensions`. All
// files are named after `name` in the signing folder. -multivalue-rdn lets a "+" in the subject
// join two attributes into one name component.
void UpdateSigning::certificate(const QString& name, const QString& subject, const QString& issuer,
                                const QString& extensions) {
    const QString dir = folder_.path();
    run("openssl",
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         name + ".key", "-out", name + ".csr", "-subj", subject, "-multivalue-rdn"},
        dir);
    write(dir + "/" + name + ".ext", extensions.toUtf8());
    // -CAcreateserial creates or updates the issuer's .srl serial file beside its .pem.
    run("openssl",
        {"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
         "-CAcreateserial", "-out", name + ".pem", "-days", "30", "-extfile", name + ".ext"},
        dir);
}

// Numbers are pre-incremented, so folders are made-1, made-2, and so on, and never repeat within
// the process.
QString UpdateSigning::newFolder() {
    const QString folder = folder_.path() + "/made-" + QString::number(++made_);
    QDir().mkpath(folder);
    return folder;
}

// The archive is written beside `folder`, not inside it, so it does not pack itself. Entries are
// relative to "." and so start with "./". The extra arguments come before -C and ".".
QByteArray UpdateSigning::tarGz(const QString& folder, const QStringList& tarArguments) {
    const QString out = folder + ".tar.gz";
    run("tar", QStringList{"-czf", out} + tarArguments + QStringList{"-C", folder, "."}, folder_.path());
    return read(out);
}

// Signs with the signer's .pem and .key in the signing folder. -nodetach embeds the content in the
// DER output.
QByteArray UpdateSigning::sign(const QByteArray& content, const std::string& signer) {
    if (signer.empty()) {
        return content;
    }
    const QString work = newFolder();
    write(work + "/content", content);
    const QString name = folder_.path() + "/" + QString::fromStdString(signer);
    QStringList arguments{"cms",    "-sign",       "-binary", "-nodetach", "-outform",
                          "DER",    "-in",         "content", "-signer",   name + ".pem",
                          "-inkey", name + ".key", "-out",    "signed.pkg"};
    // A prefix test. "via-tls-ca" and "via-code-ca" embed their intermediate ("tls-ca.pem" or
    // "code-ca.pem", found by dropping the four-character prefix). "via-system-ca" embeds nothing
    // extra, so its chain only completes with systemAuthority().
    if (signer.rfind("via-", 0) == 0 && signer != "via-system-ca") {
        arguments << "-certfile" << folder_.path() + "/" + QString::fromStdString(signer.substr(4)) + ".pem";
    }
    run("openssl", arguments, work);
    return read(work + "/signed.pkg");
}

// Relative paths may contain folders, since write() creates the parents.
QByteArray UpdateSigning::package(const std::map<std::string, std::string>& payload,
                                  const std::string& signer, const std::string& version) {
    const QString work = newFolder();
    for (const auto& [path, contents] : payload) {
        write(work + "/" + QString::fromStdString(path), QByteArray::fromStdString(contents));
    }
    return packageOf(work, signer, version);
}

// Writes the release file into `folder` itself, so it is packed with the payload. Version "2.0"
// gives {"version":"2.0"} in CorvaneRelease.json.
QByteArray UpdateSigning::packageOf(const QString& folder, const std::string& signer,
                                    const std::string& version, const QStringList& tarArguments) {
    if (!version.empty()) {
        write(folder + "/CorvaneRelease.json",
              QByteArray::fromStdString(R"({"version":")" + version + R"("})"));
    }
    return sign(tarGz(folder, tarArguments), signer);
}

// Names are listed one by one, so archive entries carry no "./" prefix, unlike archiveOf(). The
// result is uncompressed tar.
QByteArray UpdateSigning::archive(const std::map<std::string, QByteArray>& entries) {
    const QString work = newFolder();
    QStringList names;
    for (const auto& [name, contents] : entries) {
        write(work + "/top/" + QString::fromStdString(name), contents);
        names << QString::fromStdString(name);
    }
    // Ensures "top" exists even when `entries` is empty; in that case "." is archived, giving an
    // archive with only the folder entry.
    QDir().mkpath(work + "/top");
    run("tar", QStringList{"-cf", "image.tar", "-C", "top"} + (names.isEmpty() ? QStringList{"."} : names),
        work);
    return read(work + "/image.tar");
}

// The tar file is written beside `folder`, with entries under "./".
QByteArray UpdateSigning::archiveOf(const QString& folder) {
    run("tar", {"-cf", folder + ".tar", "-C", folder, "."}, folder_.path());
    return read(folder + ".tar");
}

// Each call installs into its own new folder, so tests do not share helper state unless they pass
// the same `state`.
UpdateTools UpdateSigning::tools(const QString& target, const QString& state) {
    const QString helper = newFolder();
    // The helper's path is fixed at build time by the TANDREL_INSTALL_HELPER macro. The
    // permissions that follow give mode 0755.
    QFile::copy(QStringLiteral(TANDREL_INSTALL_HELPER), helper + "/tandrel-install");
    QFile::setPermissions(helper + "/tandrel-install",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QFile::copy(authority(), helper + "/update-ca.pem");
    // The helper's configuration names the trusted team, the install target and the state path.
    // Values are inserted as they are, without JSON escaping.
    write(helper + "/tandrel-install.json",
          (R"({"team": "TEAMA", "target": ")" + target + R"(", "state": ")" +
           (state.isEmpty() ? helper + "/state" : state) + R"("})")
              .toUtf8());
    UpdateTools tools;
    tools.installer = (helper + "/tandrel-install").toStdString();
    tools.certificateAuthority = (helper + "/update-ca.pem").toStdString();
    // The pass-through script made in the constructor, so "elevation" just runs the helper as the
    // test user.
    tools.elevator = (folder_.path() + "/pass-through").toStdString();
    // The effective uid of the test process, so ownership checks on the helper expect whoever runs
    // the tests.
    tools.installerOwner = ::geteuid();
    return tools;
}

CommandResult UpdateSigning::runHelper(const UpdateTools& tools, const QByteArray& package,
                                       const std::string& version) {
    const QString path = newFolder() + "/CorvaneUpdate.pkg";
    write(path, package);
    // The digest covers the exact package bytes written to `path`, as a hex string.
    const std::string digest = SafeFiles::sha256Hex(std::string_view(package.constData(), package.size()));
    return UpdateToolRunner::runSync(tools.installer,
                                     {"-pkg", path.toStdString(), "-sha256", digest, "-version", version});
}

// Writes `body` after a /bin/sh shebang and makes it readable, writable and executable by its
// owner only (0700).
QString UpdateSigning::script(const QString& name, const QString& body) const {
    const QString path = folder_.path() + "/" + name;
    write(path, ("#!/bin/sh\n" + body + "\n").toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    return path;
}
