/*
 * Builds the search pane's form and keeps it in step with the shared SearchModel. The form has a
 * scope row (bucket picker, versions picker, folder label), a stack of condition rows and a
 * Search/Stop button, with a results view below. Each control writes straight into the model. The
 * model's changed signal returns through modelChanged, which calls refresh only when the query,
 * scope, folder prefix or running flag differ from the last snapshot shown. Each
 * SearchCriterionRow reads and writes its own condition by ID, and signal blockers stop refreshes
 * from writing shown values back into the model.
 */
#include "SearchView.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "PaneToolbar.h"
#include "RootView.h"
#include "DetailRouter.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Display text for the field picker; the picker matches entries by the raw value stored as item
// data, never by this text, and an unlisted value yields an empty string.
QString fieldLabel(SearchField field)
{
    switch (field) {
    case SearchField::name:
        return QStringLiteral("Name");
    case SearchField::fileExtension:
        return QStringLiteral("Extension");
    case SearchField::size:
        return QStringLiteral("Size");
    case SearchField::modified:
        return QStringLiteral("Date modified");
    case SearchField::kind:
        return QStringLiteral("Kind");
    case SearchField::encryption:
        return QStringLiteral("Encryption");
    }
    return {};
}

QString unitLabel(SearchSizeUnit unit)
{
    switch (unit) {
    case SearchSizeUnit::kb:
        return QStringLiteral("KB");
    case SearchSizeUnit::mb:
        return QStringLiteral("MB");
    case SearchSizeUnit::gb:
        return QStringLiteral("GB");
    case SearchSizeUnit::tb:
        return QStringLiteral("TB");
    }
    return {};
}

// Display text for the encryption picker; as with the other label helpers, only the raw value in
// item data is parsed back.
QString encryptionLabel(SearchEncryption encryption)
{
    switch (encryption) {
    case SearchEncryption::serverManaged:
        return QStringLiteral("Managed by Backblaze");
    case SearchEncryption::yourOwnKey:
        return QStringLiteral("Your own key");
    case SearchEncryption::none:
        return QStringLiteral("None");
    }
    return {};
}

QString versionsLabel(SearchVersions versions)
{
    switch (versions) {
    case SearchVersions::currentFiles:
        return QStringLiteral("Current files");
    case SearchVersions::allVersions:
        return QStringLiteral("All versions");
    case SearchVersions::hiddenFiles:
        return QStringLiteral("Hidden files");
    }
    return {};
}

// Selects the entry whose data is `raw`, without telling anyone.
void choose(QComboBox* box, const QString& raw)
{
    // Without the blocker, setCurrentIndex would fire currentIndexChanged and push the shown value
    // straight back into the model.
    const QSignalBlocker quiet(box);
    // If no entry carries that data, findData gives -1 and the box shows no selection.
    box->setCurrentIndex(box->findData(raw));
}

} // namespace

// ---- one condition ----

SearchCriterionRow::SearchCriterionRow(SearchModel& model, QUuid id, std::function<void()> onSubmit, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_id(id)
    , m_onSubmit(std::move(onSubmit))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    m_field = new QComboBox(this);
    m_field->setAccessibleName(QStringLiteral("Field"));
    m_field->setFixedWidth(140);
    // Item data holds the raw value so refresh can select by value and the handler can parse it
    // back.
    for (SearchField f : allSearchFields())
        m_field->addItem(fieldLabel(f), rawValue(f));
    // Changing the field also normalizes the comparison, because the old one may not apply to the
    // new field; m_comparisonsOf then no longer matches, so the next refresh refills the
    // comparison list.
    connect(m_field, &QComboBox::currentIndexChanged, this, [this] {
        const auto field = searchFieldFromRawValue(m_field->currentData().toString());
        if (field) {
            edit([&](SearchCriterion& c) {
                c.field = *field;
                c.normalizeComparison();
            });
        }
    });
    row->addWidget(m_field);

    m_comparison = new QComboBox(this);
    m_comparison->setAccessibleName(QStringLiteral("Comparison"));
    m_comparison->setFixedWidth(150);
    // The list itself is filled in refresh, since the comparisons offered depend on the field.
    connect(m_comparison, &QComboBox::currentIndexChanged, this, [this] {
        const auto comparison = searchComparisonFromRawValue(m_comparison->currentData().toString());
        if (comparison)
            edit([&](SearchCriterion& c) { c.comparison = *comparison; });
    });
    row->addWidget(m_comparison);

    auto* value = new QWidget(this);
    value->setFixedWidth(260);
    auto* valueRow = new QHBoxLayout(value);
    valueRow->setContentsMargins(0, 0, 0, 0);
    valueRow->setSpacing(8);
    m_text = new QLineEdit(value);
    // textEdited fires only on user edits, not on setText, so refresh can set the text without
    // looping back here.
    connect(m_text, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](SearchCriterion& c) { c.text = text; });
    });
    // The filter turns Return in this editor into a search instead of letting the line edit
    // swallow it.
    m_text->installEventFilter(this);
    valueRow->addWidget(m_text);
    m_size = new QDoubleSpinBox(value);
    m_size->setAccessibleName(QStringLiteral("Size"));
    m_size->setFixedWidth(90);
    m_size->setDecimals(4);
    m_size->setRange(0, 1e12);
    m_size->setButtonSymbols(QAbstractSpinBox::NoButtons);
    m_size->setGroupSeparatorShown(false);
    // valueChanged also fires on setValue, which is why refresh blocks this box before setting it.
    connect(m_size, &QDoubleSpinBox::valueChanged, this, [this](double size) {
        edit([&](SearchCriterion& c) { c.size = size; });
    });
    m_size->installEventFilter(this);
    valueRow->addWidget(m_size);
    m_unit = new QComboBox(value);
    m_unit->setAccessibleName(QStringLiteral("Unit"));
    m_unit->setFixedWidth(80);
    for (SearchSizeUnit u : allSearchSizeUnits())
        m_unit->addItem(unitLabel(u), rawValue(u));
    connect(m_unit, &QComboBox::currentIndexChanged, this, [this] {
        const auto unit = searchSizeUnitFromRawValue(m_unit->currentData().toString());
        if (unit)
            edit([&](SearchCriterion& c) { c.unit = *unit; });
    });
    valueRow->addWidget(m_unit);
    m_date = new QDateEdit(value);
    m_date->setCalendarPopup(true);
    // dateChanged also fires on setDate, so refresh blocks it too.
    connect(m_date, &QDateEdit::dateChanged, this, [this](const QDate& date) {
        // The condition keeps its time of day; only the day is picked here.
        edit([&](SearchCriterion& c) { c.date = QDateTime(date, c.date.time(), c.date.timeZone()); });
    });
    valueRow->addWidget(m_date);
    m_encryption = new QComboBox(value);
    m_encryption->setAccessibleName(QStringLiteral("Encryption"));
    m_encryption->setFixedWidth(200);
    for (SearchEncryption e : allSearchEncryptions())
        m_encryption->addItem(encryptionLabel(e), rawValue(e));
    connect(m_encryption, &QComboBox::currentIndexChanged, this, [this] {
        const auto encryption = searchEncryptionFromRawValue(m_encryption->currentData().toString());
        if (encryption)
            edit([&](SearchCriterion& c) { c.encryption = *encryption; });
    });
    valueRow->addWidget(m_encryption);
    // Only the editors for the current field are visible inside the fixed-width container; the
    // stretch keeps them left-aligned.
    valueRow->addStretch(1);
    row->addWidget(value);

    auto button = [this](const QString& sign, const QString& accessible) {
        auto* b = new QToolButton(this);
        b->setText(sign); // drawn the same on every icon theme
        b->setFixedSize(24, 20);
        b->setAccessibleName(accessible);
        return b;
    };
    m_remove = button(QStringLiteral("\u2212"), QStringLiteral("Remove this condition"));
    // The row only asks the model; SearchView::rebuildRows later drops the row once its ID is gone
    // from the query.
    connect(m_remove, &QToolButton::clicked, this, [this] { m_model.removeCriterion(m_id); });
    m_add = button(QStringLiteral("+"), QStringLiteral("Add a condition"));
    m_add->setToolTip(QStringLiteral("Add a condition below this one"));
    // The row's own ID tells the model where to insert the new condition.
    connect(m_add, &QToolButton::clicked, this, [this] { m_model.addCriterion(m_id); });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    buttons->addWidget(m_remove);
    buttons->addWidget(m_add);
    row->addLayout(buttons);
    row->addStretch(1);
}

// Copies the condition from the model, applies the handler's change and writes the whole condition
// back, so each handler touches one member and keeps the rest as stored.
void SearchCriterionRow::edit(const std::function<void(SearchCriterion&)>& change)
{
    // A condition with another ID back from the model means this row is stale; the check below
    // then writes nothing.
    SearchCriterion c = m_model.criterion(m_id);
    if (c.id != m_id)
        return; // gone from the query
    change(c);
    m_model.setCriterion(m_id, c);
}

// Pushes the model's condition into every editor with signals quiet and shows only the editors for
// its field. The comparison list is rebuilt only when the field differs from the one it was last
// built for.
void SearchCriterionRow::refresh(bool mayRemove)
{
    const SearchCriterion c = m_model.criterion(m_id);
    choose(m_field, rawValue(c.field));
    {
        const QSignalBlocker quiet(m_comparison);
        // m_comparisonsOf starts empty, so the first refresh always fills the list.
        if (m_comparisonsOf != c.field) {
            m_comparisonsOf = c.field;
            m_comparison->clear();
            for (SearchComparison comparison : comparisonsFor(c.field))
                m_comparison->addItem(comparisonLabel(comparison), rawValue(comparison));
        }
        // After a rebuild, the comparison is selected by raw value; if it is not offered, the box
        // shows nothing.
        m_comparison->setCurrentIndex(m_comparison->findData(rawValue(c.comparison)));
    }
    // Name, kind and extension share the line edit. For example, extension gets the "jpg"
    // placeholder and width 120, while name gets "text" and 260.
    const bool text = c.field == SearchField::name || c.field == SearchField::kind
        || c.field == SearchField::fileExtension;
    m_text->setVisible(text);
    if (text) {
        // Setting only on a difference keeps the cursor where the user is typing, since setText
        // moves it.
        if (m_text->text() != c.text)
            m_text->setText(c.text);
        m_text->setPlaceholderText(c.field == SearchField::name   ? QStringLiteral("text")
                                   : c.field == SearchField::kind ? QStringLiteral("image/jpeg")
                                                                  : QStringLiteral("jpg"));
        m_text->setFixedWidth(c.field == SearchField::fileExtension ? 120 : 260);
    }
    m_size->setVisible(c.field == SearchField::size);
    m_unit->setVisible(c.field == SearchField::size);
    // When the spin box itself produced the value, it already equals c.size and its text is left
    // as typed.
    if (m_size->value() != c.size) {
        const QSignalBlocker quiet(m_size);
        m_size->setValue(c.size);
    }
    // Unit, date and encryption are synced even while hidden, so switching the field shows the
    // condition's stored values.
    choose(m_unit, rawValue(c.unit));
    m_date->setVisible(c.field == SearchField::modified);
    {
        const QSignalBlocker quiet(m_date);
        m_date->setDate(c.date.date());
    }
    m_encryption->setVisible(c.field == SearchField::encryption);
    choose(m_encryption, rawValue(c.encryption));
    // SearchView passes criteria.size() > 1, so with a single condition this button is disabled.
    m_remove->setEnabled(mayRemove);
    m_remove->setToolTip(mayRemove ? QStringLiteral("Remove this condition")
                                   : QStringLiteral("A search needs at least one condition"));
}

// Return or Enter in the text or size editor is consumed by returning true and runs onSubmit.
// SearchView wires that to submit, which searches only when canSearch allows.
bool SearchCriterionRow::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == m_text || watched == m_size) && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (watched == m_size)
                m_size->interpretText(); // the typed number counts before the search starts
            if (m_onSubmit)
                m_onSubmit();
            return true;
        }
    }
    // Any other key or object goes to the base filter.
    return QWidget::eventFilter(watched, event);
}

// ---- the pane ----

SearchView::SearchView(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_model(inputs.model)
{
    setObjectName(QStringLiteral("searchPane"));
    setWindowTitle(QStringLiteral("Search"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* form = new QWidget(this);
    form->setObjectName(QStringLiteral("searchForm"));
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(12, 12, 12, 12);
    formLayout->setSpacing(10);

    auto* scopeRow = new QHBoxLayout;
    scopeRow->setSpacing(8);
    auto* searchIn = new QLabel(QStringLiteral("Search in:"), form);
    searchIn->setForegroundRole(QPalette::PlaceholderText);
    scopeRow->addWidget(searchIn);
    m_scope = new QComboBox(form);
    m_scope->setAccessibleName(QStringLiteral("Buckets"));
    m_scope->setMaximumWidth(240);
    m_scope->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // "All Buckets" carries empty data and each bucket entry its ID, so an empty ID means every
    // bucket.
    connect(m_scope, &QComboBox::currentIndexChanged, this, [this] {
        const QString id = m_scope->currentData().toString();
        const SearchScope scope = id.isEmpty() ? SearchScope::allBuckets() : SearchScope::bucket(id);
        // The prefix is cleared only on a real scope change, so reselecting the same bucket keeps
        // the folder; it is cleared before the scope is set.
        if (scope != m_model.scope()) {
            m_model.setFolderPrefix(std::nullopt); // a folder belongs to the bucket it was chosen in
            m_model.setScope(scope);
        }
    });
    scopeRow->addWidget(m_scope);
    m_versions = new QComboBox(form);
    m_versions->setAccessibleName(QStringLiteral("Versions"));
    m_versions->setMaximumWidth(150);
    m_versions->setToolTip(QStringLiteral("Which versions of each file to look at"));
    for (SearchVersions v : allSearchVersions())
        m_versions->addItem(versionsLabel(v), rawValue(v));
    // Versions live in the query, so the whole query is copied, changed and written back.
    connect(m_versions, &QComboBox::currentIndexChanged, this, [this] {
        const auto versions = searchVersionsFromRawValue(m_versions->currentData().toString());
        if (!versions)
            return;
        SearchQuery query = m_model.query();
        query.versions = *versions;
        m_model.setQuery(query);
    });
    scopeRow->addWidget(m_versions);
    m_folder = new QLabel(form);
    m_folder->setObjectName(QStringLiteral("searchFolder"));
    // Plain text so a folder name is shown literally, never read as markup.
    m_folder->setTextFormat(Qt::PlainText);
    m_folder->setForegroundRole(QPalette::PlaceholderText);
    scopeRow->addWidget(m_folder);
    scopeRow->addStretch(1);
    formLayout->addLayout(scopeRow);

    auto* divider = new QFrame(form);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    formLayout->addWidget(divider);

    auto* conditions = new QVBoxLayout;
    conditions->setSpacing(6);
    // m_conditions holds only the rows, so rebuildRows can remove and add them without touching
    // the button row.
    m_conditions = new QVBoxLayout;
    m_conditions->setSpacing(6);
    conditions->addLayout(m_conditions);
    conditions->addSpacing(4);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(8);
    m_button = new QPushButton(QStringLiteral("Search"), form);
    m_button->setObjectName(QStringLiteral("searchButton"));
    m_button->setDefault(true); // drawn as the pane's default action
    // One button toggles: it stops a running search or starts one. Refresh keeps its text and
    // enabled state in step.
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_model.isRunning())
            m_model.stop();
        else
            search();
    });
    buttonRow->addWidget(m_button);
    buttonRow->addStretch(1);
    conditions->addLayout(buttonRow);
    formLayout->addLayout(conditions);
    layout->addWidget(form);

    auto* divider2 = new QFrame(this);
    divider2->setFrameShape(QFrame::HLine);
    divider2->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider2);

    // Copies the given results inputs and overrides the idle title, bucket column and Search
    // Again; refresh later keeps the bucket column matched to the scope.
    SearchResultsView::Inputs results = inputs.results;
    results.idleTitle = QStringLiteral("Search Your Buckets");
    results.showsBucketColumn = m_model.scope().isAllBuckets();
    results.onSearchAgain = [this] { search(); };
    m_results = new SearchResultsView(results, this);
    layout->addWidget(m_results, 1);
    // Passes the results view's command changes on to whatever shows this pane's toolbar.
    connect(m_results, &SearchResultsView::commandsChanged, this, [this] { paneCommandsChanged(); });

    connect(&m_model, &SearchModel::changed, this, &SearchView::modelChanged);
    // The picker exists before refresh so choose can select the model's scope; m_buckets is still
    // empty here, so it lists only "All Buckets" until setBuckets.
    rebuildScopePicker();
    refresh();
}

SearchView::~SearchView() = default;

// Builds the pane from the window's models and keeps it following the window's session and bucket
// list.
SearchView* SearchView::forWindow(RootView& root, QWidget* parent)
{
    // The QPointer becomes null once the window is destroyed, so the reveal callback and follow do
    // nothing afterwards.
    QPointer<RootView> window(&root);
    auto* view = new SearchView(
        Inputs{root.searchModel(),
               SearchResultsView::Inputs{root.settings(), root.log(), root.context(), root.searchModel(), root.queue(),
                                         root.destination(), QString(), QString(), true,
                                         [window](const QString& bucketID, const QString& folder) {
                                             if (window)
                                                 window->revealFolder(bucketID, folder);
                                         },
                                         {}, {}, {}}},
        parent);
    // follow hands over the current session and buckets; it runs on every change of either, and
    // once at the end to seed the pane.
    auto follow = [view, window] {
        if (!window)
            return;
        view->setSession(window->store().session());
        view->setBuckets(window->buckets().buckets());
    };
    // The view is the connection context, so both connections end when the view is destroyed.
    connect(&root.store(), &KeyStore::sessionChanged, view, follow);
    connect(&root.buckets(), &BucketsModel::changed, view, follow);
    follow();
    return view;
}

// The session is kept for canSearch and search and handed to the results; refresh then updates the
// button and idle text.
void SearchView::setSession(std::shared_ptr<B2Session> session)
{
    m_session = session;
    m_results->setSession(std::move(session));
    refresh();
}

// One copy stays here for searching and the scope picker, the other moves to the results. The
// picker is rebuilt before refresh so the scope selection is applied again.
void SearchView::setBuckets(std::vector<nuvelo::B2Bucket> buckets)
{
    m_buckets = buckets;
    m_results->setBuckets(std::move(buckets));
    rebuildScopePicker();
    refresh();
}

// A search may start only with a session, at least one effective condition and no search running.
bool SearchView::canSearch() const
{
    return m_session && !m_model.query().effectiveCriteria().empty() && !m_model.isRunning();
}

// Checks only for a session; submit and Return add the full canSearch test, and the button is
// disabled by refresh when it fails.
void SearchView::search()
{
    if (m_session)
        m_model.start(m_buckets, m_session);
}

void SearchView::submit()
{
    if (canSearch())
        search();
}

// Return that reaches the pane itself starts a search when allowed; every other key goes to the
// base class.
void SearchView::keyPressEvent(QKeyEvent* event)
{
    // Return that nothing inside took: the window's default action.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && canSearch()) {
        search();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SearchView::rebuildScopePicker()
{
    // Without the blocker, clear and addItem would fire currentIndexChanged, and the handler would
    // reset the model to all buckets and drop its folder.
    const QSignalBlocker quiet(m_scope);
    m_scope->clear();
    m_scope->addItem(QStringLiteral("All Buckets"), QString());
    // Bucket entries therefore start at index 2.
    m_scope->insertSeparator(1);
    for (const auto& b : m_buckets)
        m_scope->addItem(QString::fromStdString(b.bucketName), QString::fromStdString(b.bucketID));
}

void SearchView::rebuildRows()
{
    // Rows are hidden and taken out of the layout at once, so the form stops showing them before
    // they are deleted.
    for (SearchCriterionRow* row : m_rows) {
        row->hide();
        m_conditions->removeWidget(row);
        row->deleteLater(); // it may be the row whose button asked for this
    }
    m_rows.clear();
    for (const auto& c : m_model.query().criteria) {
        // New rows show nothing until refresh calls row->refresh right after; Return in any row
        // goes to submit.
        auto* row = new SearchCriterionRow(m_model, c.id, [this] { submit(); }, this);
        m_conditions->addWidget(row);
        m_rows.push_back(row);
    }
}

void SearchView::modelChanged()
{
    // A search's pages change only its counts and hits, which the results below show: the form stays as built.
    if (m_shown && *m_shown == Shown{m_model.query(), m_model.scope(), m_model.folderPrefix(), m_model.isRunning()})
        return;
    refresh();
}

void SearchView::refresh()
{
    // The snapshot is taken first, so modelChanged compares later changes against what this call
    // shows.
    m_shown = Shown{m_model.query(), m_model.scope(), m_model.folderPrefix(), m_model.isRunning()};
    const auto& criteria = m_model.query().criteria;
    // Rows are reused only when the IDs match in order. For example, rows A,B,C against a query
    // A,C differ in size, and all rows are rebuilt; a reorder of equal size also rebuilds.
    bool same = criteria.size() == m_rows.size();
    for (std::size_t i = 0; same && i < criteria.size(); ++i)
        same = m_rows[i]->criterionID() == criteria[i].id;
    if (!same)
        rebuildRows();
    for (SearchCriterionRow* row : m_rows)
        row->refresh(criteria.size() > 1);

    // A scope without a bucket ID maps to empty data, which selects "All Buckets".
    choose(m_scope, m_model.scope().bucketID.value_or(QString()));
    choose(m_versions, rawValue(m_model.query().versions));
    const auto& prefix = m_model.folderPrefix();
    // Hidden both without a prefix and with an empty one.
    m_folder->setVisible(prefix && !prefix->isEmpty());
    m_folder->setText(prefix ? QStringLiteral("in ") + *prefix : QString());

    const bool running = m_model.isRunning();
    m_button->setText(running ? QStringLiteral("Stop") : QStringLiteral("Search"));
    // While running, the button stays enabled as Stop; otherwise it is enabled only when canSearch
    // holds.
    m_button->setEnabled(running || canSearch());
    m_button->setToolTip(!running && !canSearch() ? QStringLiteral("Fill in a condition first") : QString());

    const bool all = m_model.scope().isAllBuckets();
    m_results->setShowsBucketColumn(all);
    // The description uses the number of buckets coveredBuckets returns for the scope and the
    // session's name prefix, empty without a session.
    m_results->setIdle(QStringLiteral("Search Your Buckets"),
                       SearchModel::searchPaneDescription(int(SearchModel::coveredBuckets(m_model.scope(), m_buckets).size()),
                                                          m_session ? m_session->namePrefix() : QString()));
}

void attachSearchPane(RootView& root)
{
    // The factory returns a new pane for the search route and nullptr for any other.
    root.detail()->addPaneFactory([&root](DetailRoute route, QWidget* parent) -> QWidget* {
        return route == DetailRoute::search ? SearchView::forWindow(root, parent) : nullptr;
    });
    // With root as context; when no bucket is open, the browser's search model is left alone.
    QObject::connect(&root.browser(), &BrowserModel::bucketChanged, &root, [&root] {
        if (const auto& bucket = root.browser().bucket())
            root.browserSearchModel().resetIfScopeChanged(QString::fromStdString(bucket->bucketID));
    });
}

void RootView::openAdvancedSearch(const QString& text)
{
    // The browser's search goes on as a full one: one fresh name condition over every bucket, replacing what
    // the pane held; the browser's own search is left as it was.
    SearchModel& model = m_search;
    // Stopping first keeps a running search from going on under the replaced query.
    model.stop();
    // Only the text is set; every other member keeps SearchCriterion's defaults.
    SearchCriterion named;
    named.text = text;
    SearchQuery query;
    query.criteria = {named};
    query.versions = SearchVersions::currentFiles;
    model.setQuery(query);
    model.setScope(SearchScope::allBuckets());
    model.setFolderPrefix(std::nullopt);
    // Shows the search section, so the pane displays the query just set.
    setSelection(SidebarItem::section(SidebarItem::Kind::search));
    // Without a session, the form is filled but no search starts.
    if (const std::shared_ptr<B2Session> session = m_store->session())
        model.start(m_buckets.buckets(), session);
}
