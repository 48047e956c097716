/*
 * Checks a small JSON version feed over HTTPS when the user asks, and reports what it says through
 * a "Check for Updates…" menu item. Updater caches whether a check may start (started, a usable
 * feed address in the settings, no check running) and recomputes it when the feed setting changes
 * and when a check begins or ends. checkForUpdates marks a check as running, hands the feed
 * address to the Fetch (an injected one, or the default one that looks up the host and then GETs),
 * and turns the reply into an Outcome with evaluateFeed before emitting checkFinished.
 * makeCheckForUpdatesAction wires a QAction to all of this, and each finished check opens a
 * message box.
 */
#include "Ferrowind/Updater.h"

#include "Ferrowind/HostLookup.h"

#include <QAction>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QVersionNumber>

Updater::Updater(Settings& settings, QString currentVersion, bool start, Fetch fetch, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_currentVersion(std::move(currentVersion))
    , m_started(start)
    , m_fetch(std::move(fetch))
{
    // A null Fetch, which is the default argument, falls back to the real network fetch; an
    // injected Fetch replaces the network entirely.
    if (!m_fetch)
        m_fetch = defaultFetch();
    // Only the feed address affects both the can-check state and the help text, so every other key
    // is ignored.
    connect(&m_settings, &Settings::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kUpdateFeedURL.name)) {
            updateCanCheck();
            Q_EMIT helpTextChanged();
        }
    });
    // m_canCheck starts false, so this emits only when a check is already possible at
    // construction.
    updateCanCheck();
}

Updater::~Updater() = default;

std::optional<QUrl> Updater::feedURL(const QString& text)
{
    // Surrounding whitespace in the setting is ignored, but a plain-http address or one without a
    // host gives nullopt, which makes checking unavailable.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (url.scheme() != QLatin1String("https"))
        return std::nullopt;
    return url;
}

Updater::Outcome Updater::evaluateFeed(const QByteArray& body, const QString& currentVersion)
{
    // Every early return leaves kind at its default, failed, with a message for the box.
    Outcome out;
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        out.message = QStringLiteral("The update feed could not be read.");
        return out;
    }
    const QJsonObject obj = doc.object();
    const QString latest = obj.value(QStringLiteral("version")).toString();
    // A version with no leading number, such as "v1.2", parses to a null QVersionNumber and is
    // reported as naming no version.
    const QVersionNumber latestNumber = QVersionNumber::fromString(latest);
    if (latest.isEmpty() || latestNumber.isNull()) {
        out.message = QStringLiteral("The update feed names no version.");
        return out;
    }
    out.latestVersion = latest;
    // Equal counts as up to date: a feed "1.2.0" against a current "1.2.0" compares to 0, so no
    // release page is needed on this path.
    if (QVersionNumber::compare(latestNumber, QVersionNumber::fromString(currentVersion)) <= 0) {
        out.kind = Outcome::Kind::upToDate;
        return out;
    }
    // Only an https page is offered; the application opens it in the browser and downloads nothing itself.
    const QUrl page(obj.value(QStringLiteral("releasePage")).toString(), QUrl::StrictMode);
    if (!page.isValid() || page.scheme() != QLatin1String("https") || page.host().isEmpty()) {
        out.message = QStringLiteral("The update feed names no release page.");
        // Cleared so that a failed outcome never carries a version that could read as available.
        out.latestVersion.clear();
        return out;
    }
    out.kind = Outcome::Kind::newerAvailable;
    out.releasePage = page;
    return out;
}

void Updater::updateCanCheck()
{
    const bool value = m_started && !m_checking && feedURL(m_settings.get(kUpdateFeedURL)).has_value();
    // The signal fires only on a real change, so listeners see each transition once.
    if (value == m_canCheck)
        return;
    m_canCheck = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

QString Updater::helpText() const
{
    if (const auto url = feedURL(m_settings.get(kUpdateFeedURL)))
        return QStringLiteral("Asks %1 whether a newer version of Ferrowind exists.").arg(url->host());
    return QStringLiteral("Updates to Ferrowind come from where you installed it.");
}

void Updater::checkForUpdates()
{
    // Also stops a second check while one is running, because m_checking keeps m_canCheck false.
    if (!m_canCheck)
        return;
    const auto url = feedURL(m_settings.get(kUpdateFeedURL));
    if (!url)
        return;
    // Set before the fetch so the menu item is disabled for the whole check; a fetch that calls
    // back at once still clears it in the callback.
    m_checking = true;
    updateCanCheck();
    // The reply may arrive after the updater is gone; the QPointer turns that case into a silent
    // return.
    QPointer<Updater> self(this);
    m_fetch(*url, [self](const QByteArray& body, const QString& error) {
        if (!self)
            return;
        // Cleared before checkFinished is emitted, so a handler can start another check straight
        // away.
        self->m_checking = false;
        self->updateCanCheck();
        Outcome outcome;
        // A transport error wins over any body, and the outcome stays failed with that text.
        if (!error.isEmpty())
            outcome.message = error;
        else
            outcome = evaluateFeed(body, self->m_currentVersion);
        Q_EMIT self->checkFinished(outcome);
    });
}

namespace {

// Used both for the host lookup and as the transfer timeout of the GET.
constexpr int kTimeoutMs = 30000;

} // namespace

Updater::Fetch Updater::defaultFetch()
{
    return [this](const QUrl& url, std::function<void(const QByteArray&, const QString&)> done) {
        // The name first, where the end of the process does not wait for it.
        lookUpHostFirst(url, kTimeoutMs, this, [this, url, done](const QString& lookUpError) {
            if (!lookUpError.isEmpty()) {
                done({}, QStringLiteral("Could not check for updates: ") + lookUpError);
                return;
            }
            // Made on the first check only and parented to the updater, so it is deleted with it.
            if (!m_network)
                m_network = new QNetworkAccessManager(this);
            QNetworkRequest request(url);
            // Redirects are followed, but never from https to http, so the https rule of feedURL
            // holds after a redirect.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::NoLessSafeRedirectPolicy);
            request.setTransferTimeout(kTimeoutMs);
            QNetworkReply* reply = m_network->get(request);
            connect(reply, &QNetworkReply::finished, this, [reply, done] {
                // deleteLater defers the deletion, so the reply can still be read in the rest of
                // this lambda.
                reply->deleteLater();
                if (reply->error() != QNetworkReply::NoError) {
                    done({}, QStringLiteral("Could not check for updates: ") + reply->errorString());
                    return;
                }
                // A feed is a few hundred bytes; anything large is not a feed.
                done(reply->read(64 * 1024), {});
            });
        });
    };
}

CheckForUpdatesModel::CheckForUpdatesModel(Updater& updater, QObject* parent) : QObject(parent)
{
    assign(false);
    // Takes the updater's current value before connecting, so the model starts in step and then
    // follows each change.
    assign(updater.canCheckForUpdates());
    connect(&updater, &Updater::canCheckForUpdatesChanged, this, &CheckForUpdatesModel::assign);
}

void CheckForUpdatesModel::assign(bool value)
{
    if (value == m_canCheck)
        return;
    m_canCheck = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

QAction* makeCheckForUpdatesAction(Updater& updater, QWidget* dialogParent, QObject* parent)
{
    auto* action = new QAction(QStringLiteral("Check for Updates…"), parent);
    action->setObjectName(QStringLiteral("checkForUpdates"));
    // NoRole keeps Qt from moving the item into another menu because of its text.
    action->setMenuRole(QAction::NoRole);
    // Parented to the action, so the model lives exactly as long as the item it enables.
    auto* model = new CheckForUpdatesModel(updater, action);
    action->setEnabled(model->canCheckForUpdates());
    QObject::connect(model, &CheckForUpdatesModel::canCheckForUpdatesChanged, action, &QAction::setEnabled);
    // The action can outlive the updater; each use through this pointer checks for that first.
    QPointer<Updater> updaterPtr(&updater);
    // Said on the item itself, enabled or not, so that a disabled item tells why.
    auto help = [action, updaterPtr] {
        if (!updaterPtr)
            return;
        action->setToolTip(updaterPtr->helpText());
        action->setStatusTip(updaterPtr->helpText());
    };
    help();
    QObject::connect(&updater, &Updater::helpTextChanged, action, help);
    QObject::connect(action, &QAction::triggered, action, [updaterPtr] {
        if (updaterPtr)
            updaterPtr->checkForUpdates();
    });
    // If the parent widget is gone by the time a check ends, the box opens without a parent.
    QPointer<QWidget> parentWidget(dialogParent);
    QObject::connect(&updater, &Updater::checkFinished, action, [parentWidget](const Updater::Outcome& outcome) {
        // Shown without blocking: the result is a note, and nothing waits for the answer.
        auto* box = new QMessageBox(parentWidget);
        // Each finished check makes a new box, and this frees it once it closes.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName(QStringLiteral("updateOutcome"));
        box->setWindowTitle(QStringLiteral("Check for Updates"));
        switch (outcome.kind) {
        case Updater::Outcome::Kind::upToDate:
            box->setIcon(QMessageBox::Information);
            box->setText(QStringLiteral("Ferrowind is up to date."));
            break;
        case Updater::Outcome::Kind::newerAvailable: {
            box->setIcon(QMessageBox::Information);
            box->setText(QStringLiteral("Ferrowind %1 is available.").arg(outcome.latestVersion));
            box->setInformativeText(QStringLiteral("Open its release page to read about it and download it."));
            QPushButton* open = box->addButton(QStringLiteral("Open Release Page"), QMessageBox::AcceptRole);
            box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
            box->setDefaultButton(open);
            const QUrl page = outcome.releasePage;
            // The connection belongs to the box and ends with it; the page is copied in, so the
            // outcome need not live on.
            QObject::connect(box, &QMessageBox::buttonClicked, box, [open, page](QAbstractButton* clicked) {
                if (clicked == open)
                    QDesktopServices::openUrl(page);
            });
            break;
        }
        case Updater::Outcome::Kind::failed:
            box->setIcon(QMessageBox::Warning);
            box->setText(outcome.message);
            break;
        }
        // open shows the box window-modal and returns at once, unlike exec.
        box->open();
    });
    return action;
}
