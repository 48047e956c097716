/*
 * Connects the browser's one-line name search to the shared SearchModel and draws its bar.
 * BrowserSearch reads and writes the text of the query's first criterion. run() turns that text
 * into a "name contains" search over current files of the open bucket, optionally limited to a
 * folder. reveal() ends a search and opens a folder in the browser. BrowserSearchBar offers
 * bucket-or-folder scope buttons and a "Search Everything" hand-off, and refresh() must be called
 * to bring its labels and checked button in line with both models.
 */
#include "Ferrowind/BrowserSearch.h"

#include "Ferrowind/BrowserModel.h"
#include "Ferrowind/PlainLabel.h"
#include "Ferrowind/SearchModel.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

BrowserSearch::BrowserSearch(SearchModel& search, BrowserModel& browser)
    : m_search(search)
    , m_browser(browser)
{
}

QString BrowserSearch::text() const
{
    // Only the first criterion counts, since run() always builds a query with exactly one; with no
    // criteria the text is empty.
    const auto& criteria = m_search.query().criteria;
    return criteria.empty() ? QString() : criteria.front().text;
}

void BrowserSearch::setText(const QString& text)
{
    SearchQuery query = m_search.query();
    // With no criterion there is nowhere to keep the text, so it is dropped; empty text clears the
    // search whether or not one existed.
    if (!query.criteria.empty()) {
        query.criteria.front().text = text;
        m_search.setQuery(query);
    }
    if (text.isEmpty())
        m_search.clear();
}

QString BrowserSearch::bucketName() const
{
    const auto& bucket = m_browser.bucket();
    return bucket ? QString::fromStdString(bucket->bucketName) : QStringLiteral("This bucket");
}

QString BrowserSearch::searchFolder() const
{
    // A folder-scoped search keeps reporting the folder it was given; otherwise this is the
    // browser's open folder, empty at the bucket's top.
    return m_search.folderPrefix().value_or(m_browser.prefix());
}

bool BrowserSearch::isShown() const
{
    return m_search.ranQuery().has_value() || m_search.phase().kind == SearchPhase::Kind::running;
}

void BrowserSearch::run(std::optional<bool> folderScoped, const std::shared_ptr<B2Session>& session)
{
    // Spaces and tabs only: a line break is part of what was typed.
    QString trimmed = text();
    // Example: " \tlogs\n " becomes "logs\n", keeping the line break.
    while (!trimmed.isEmpty() && (trimmed.front() == u' ' || trimmed.front() == u'\t'))
        trimmed.remove(0, 1);
    while (!trimmed.isEmpty() && (trimmed.back() == u' ' || trimmed.back() == u'\t'))
        trimmed.chop(1);
    const auto& bucket = m_browser.bucket();
    // Nothing is started or changed when there is no text, bucket or session.
    if (trimmed.isEmpty() || !bucket || !session)
        return;
    // With no explicit choice, the scope of the previous search carries over: scoped if it had a
    // folder prefix.
    const bool scoped = folderScoped.value_or(m_search.folderPrefix().has_value());
    const QString folder = searchFolder();
    SearchCriterion criterion;
    criterion.field = SearchField::name;
    criterion.comparison = SearchComparison::contains;
    criterion.normalizeComparison();
    criterion.text = trimmed;
    SearchQuery query;
    query.criteria = {criterion};
    query.versions = SearchVersions::currentFiles;
    m_search.setQuery(query);
    m_search.setScope(SearchScope::bucket(QString::fromStdString(bucket->bucketID)));
    // At the bucket's top the folder is empty, so even run(true) searches the whole bucket; at
    // "team/" it searches under "team/".
    m_search.setFolderPrefix(scoped && !folder.isEmpty() ? std::optional<QString>(folder) : std::nullopt);
    m_search.start({*bucket}, session);
}

void BrowserSearch::reveal(const QString& folder)
{
    setText(QString());
    m_search.clear();
    // The listing comes back first; the folder loads after.
    BrowserModel* browser = &m_browser;
    // The call is tied to the search model as context, so it is dropped if that model is destroyed
    // first; reachablePrefix swaps a folder the key may not list for one it may.
    QTimer::singleShot(0, &m_search, [browser, folder] {
        browser->setPrefix(browser->reachablePrefix(folder));
        browser->load();
    });
}

BrowserSearchBar::BrowserSearchBar(BrowserSearch& search, std::function<void(std::optional<bool>)> run,
                                   std::function<void(const QString&)> onAdvanced, QWidget* parent)
    : QWidget(parent)
    , m_search(search)
{
    setObjectName(QStringLiteral("browserSearchBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(10);
    auto* label = new QLabel(QStringLiteral("Search:"), this);
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(label);

    m_scope = new QWidget(this);
    m_scope->setAccessibleName(QStringLiteral("Scope"));
    auto* scopeLayout = new QHBoxLayout(m_scope);
    scopeLayout->setContentsMargins(0, 0, 0, 0);
    scopeLayout->setSpacing(0);
    auto* group = new QButtonGroup(m_scope);
    m_bucket = new QToolButton(m_scope);
    m_folder = new QToolButton(m_scope);
    for (QToolButton* button : {m_bucket, m_folder}) {
        button->setCheckable(true);
        group->addButton(button);
        scopeLayout->addWidget(button);
    }
    // Clicking a scope button reruns the search with that scope rather than only changing a
    // setting.
    connect(m_bucket, &QToolButton::clicked, this, [run] { run(false); });
    connect(m_folder, &QToolButton::clicked, this, [run] { run(true); });
    layout->addWidget(m_scope);
    m_plain = new QLabel(this);
    m_plain->setTextFormat(Qt::PlainText);
    layout->addWidget(m_plain);
    layout->addStretch(1);

    m_everything = new QPushButton(QStringLiteral("Search Everything"), this);
    m_everything->setFlat(true);
    m_everything->setCursor(Qt::PointingHandCursor);
    m_everything->setToolTip(QStringLiteral("Search every bucket, with conditions"));
    m_everything->setStyleSheet(QStringLiteral("QPushButton { border: none; color: palette(link); }"));
    // onAdvanced may be empty; the button then does nothing.
    connect(m_everything, &QPushButton::clicked, this, [this, onAdvanced] {
        if (onAdvanced)
            onAdvanced(m_search.text());
    });
    layout->addWidget(m_everything);
    refresh();
}

void BrowserSearchBar::refresh()
{
    const QString folder = m_search.searchFolder();
    const QString bucketName = m_search.bucketName();
    // Scope buttons only make sense inside a folder; at the bucket's top the bucket name is shown
    // as plain text instead.
    m_scope->setVisible(!folder.isEmpty());
    m_plain->setVisible(folder.isEmpty());
    m_plain->setText(bucketName);
    // Names as they are: an "&" in one is no shortcut.
    m_bucket->setText(plainLabel(bucketName));
    m_folder->setText(plainLabel(SearchModel::folderScopeTitle(folder)));
    // The checked button follows the search model's folder prefix, not the button last clicked.
    const bool folderScoped = m_search.model().folderPrefix().has_value();
    m_folder->setChecked(folderScoped);
    m_bucket->setChecked(!folderScoped);
}
