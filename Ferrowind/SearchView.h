#pragma once

#include "PaneCommands.h"
#include "SearchModel.h"
#include "SearchResultsView.h"

#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class RootView;

// One condition line of the search form: field, comparison, the value editor of its field, remove and add. Reads
// and writes its condition in the model by ID.
class SearchCriterionRow : public QWidget {
    Q_OBJECT

public:
    SearchCriterionRow(SearchModel& model, QUuid id, std::function<void()> onSubmit, QWidget* parent = nullptr);

    const QUuid& criterionID() const { return m_id; }
    // Shows the condition's values again; `mayRemove` enables the remove button.
    void refresh(bool mayRemove);

    QComboBox* fieldPicker() const { return m_field; }
    QComboBox* comparisonPicker() const { return m_comparison; }
    QLineEdit* textField() const { return m_text; }
    QDoubleSpinBox* sizeField() const { return m_size; }
    QComboBox* unitPicker() const { return m_unit; }
    QDateEdit* datePicker() const { return m_date; }
    QComboBox* encryptionPicker() const { return m_encryption; }
    QToolButton* removeButton() const { return m_remove; }
    QToolButton* addButton() const { return m_add; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void edit(const std::function<void(SearchCriterion&)>& change);

    SearchModel& m_model;
    QUuid m_id;
    std::function<void()> m_onSubmit;
    QComboBox* m_field = nullptr;
    QComboBox* m_comparison = nullptr;
    std::optional<SearchField> m_comparisonsOf; // the field whose comparisons the picker lists
    QLineEdit* m_text = nullptr;
    QDoubleSpinBox* m_size = nullptr;
    QComboBox* m_unit = nullptr;
    QDateEdit* m_date = nullptr;
    QComboBox* m_encryption = nullptr;
    QToolButton* m_remove = nullptr;
    QToolButton* m_add = nullptr;
};

// The search pane: where to look, which versions, the conditions, Search or Stop, and the results below. Holds no
// search state of its own: every control edits the pane's search model.
class SearchView : public QWidget, public PaneCommandsSource {
    Q_OBJECT

public:
    struct Inputs {
        SearchModel& model;
        SearchResultsView::Inputs results; // its model is the same search model
    };

    explicit SearchView(Inputs inputs, QWidget* parent = nullptr);
    ~SearchView() override;

    // The pane the window's search section shows, following the window's session and buckets.
    static SearchView* forWindow(RootView& root, QWidget* parent);

    void setSession(std::shared_ptr<B2Session> session);
    void setBuckets(std::vector<nuvelo::B2Bucket> buckets);

    bool canSearch() const;
    // Starts the search with the model's query and scope (Search, Search Again).
    void search();
    // Return in a condition's field: a search when one may start.
    void submit();

    std::optional<PaneCommands> paneCommands() const override { return m_results->paneCommands(); }
    bool showsPaneToolbar() const override { return true; }
    bool transfersActive() const override { return m_results->transfersActive(); }

    QComboBox* scopePicker() const { return m_scope; }
    QComboBox* versionsPicker() const { return m_versions; }
    QPushButton* searchButton() const { return m_button; }
    QLabel* folderLabel() const { return m_folder; }
    const std::vector<SearchCriterionRow*>& rows() const { return m_rows; }
    SearchResultsView* results() const { return m_results; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // What the form shows of the model; a result page changes none of it.
    struct Shown {
        SearchQuery query;
        SearchScope scope;
        std::optional<QString> folderPrefix;
        bool running = false;
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    // Follows the model: the form is brought up to date only when something it shows changed.
    void modelChanged();
    void refresh();
    void rebuildRows();
    void rebuildScopePicker();

    SearchModel& m_model;
    std::optional<Shown> m_shown;
    std::shared_ptr<B2Session> m_session;
    std::vector<nuvelo::B2Bucket> m_buckets;
    QComboBox* m_scope = nullptr;
    QComboBox* m_versions = nullptr;
    QLabel* m_folder = nullptr;
    QVBoxLayout* m_conditions = nullptr;
    std::vector<SearchCriterionRow*> m_rows;
    QPushButton* m_button = nullptr;
    SearchResultsView* m_results = nullptr;
};

// The window's search section: the search pane in the detail column, and the browser's search model reset when
// another bucket opens.
void attachSearchPane(RootView& root);
