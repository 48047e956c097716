#pragma once

#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QTreeView;
class QMenu;
class QStackedWidget;
class QToolButton;
class Transfer;
class TransferQueue;
class TransfersModel;

// Reveals a downloaded file in the file manager: the file selected through FileManager1 where a file manager
// answers on the session bus, else its folder opened. Never opens the file itself.
void revealInFileManager(const QString& path);
// The folder dialog behind DownloadDestination::choose.
std::optional<QString> chooseDownloadFolder(QWidget* parent);
// "1h 5m left": hours and minutes, units of value zero left out.
QString timeLeftText(double seconds);

// The transfers panel: every transfer of the queue as one row, with its state, progress and the actions that
// fit it. It keeps no state of its own.
class TransfersView : public QWidget {
    Q_OBJECT
public:
    using RetryAction = std::function<void(Transfer*)>;
    using RevealAction = std::function<void(const QString& path)>;

    TransfersView(TransferQueue& queue, RetryAction retry, QWidget* parent = nullptr);

    void setReveal(RevealAction reveal) { m_reveal = std::move(reveal); }

    // What a row offers, by state (the panel's buttons in order).
    enum class Control { remove, skip, skipAll, cancel, show, resume, retry };
    struct ControlButton {
        Control control;
        QString text; // empty for a symbol button
        QString help;
    };
    static QList<ControlButton> controls(const Transfer& transfer);
    static QString statusSymbol(const Transfer& transfer);
    // One run of the detail line under the name, in the font and colour it is painted in.
    struct DetailPiece {
        enum class Font { caption, digits };
        enum class Tone { secondary, warning, failure };
        QString text;
        Font font = Font::caption;
        Tone tone = Tone::secondary;
        bool ownLine = false; // the failed row's parts line, below the message
        friend bool operator==(const DetailPiece&, const DetailPiece&) = default;
    };
    // The detail line as the row paints it, piece by piece; detailText joins them.
    static QList<DetailPiece> detailPieces(const Transfer& transfer);
    // The detail line as plain text (what the row shows under the name), and the failed row's parts line.
    static QString detailText(const Transfer& transfer);
    static QString statusText(const Transfer& transfer);
    static QString bytesText(const Transfer& transfer);
    static QString checksumPassText(const Transfer& transfer);
    static std::optional<QString> failedPartsText(const Transfer& transfer);
    std::optional<QString> timeLeft(const Transfer& transfer) const;

    QTreeView* list() const { return m_list; }
    QToolButton* clearButton() const { return m_clear; }
    bool showsEmptyState() const;
    void trigger(Transfer* transfer, Control control);
    // The menu of a row's buttons, as the row's context menu shows it (keyboard and screen readers reach the
    // buttons through it).
    QMenu* rowMenu(Transfer* transfer, QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshChrome();
    Transfer* currentTransfer() const;

    TransferQueue& m_queue;
    RetryAction m_retry;
    RevealAction m_reveal;
    TransfersModel* m_model = nullptr;
    QStackedWidget* m_stack = nullptr;
    QTreeView* m_list = nullptr;
    QToolButton* m_clear = nullptr;
};
