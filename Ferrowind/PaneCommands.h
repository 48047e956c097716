#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// One command a pane offers. Plain value; `run` is called on the GUI thread and must be safe to call at any
// time, because a few readers (Find, the share control) do not consult `isEnabled`.
struct PaneCommand {
    QString title;
    bool isEnabled = true;
    std::optional<QString> help;
    std::optional<QString> symbol;
    std::function<void()> run;
};

// An on/off command.
struct PaneToggle {
    QString title;
    bool isOn = false;
    bool isEnabled = true;
    std::function<void()> toggle;
};

// One entry of a pane's object menu: a command with an optional one-character key, or a separator.
struct PaneMenuItem {
    enum class Kind { command, separator };
    Kind kind = Kind::separator;
    PaneCommand command;
    std::optional<QChar> key;

    static PaneMenuItem makeCommand(PaneCommand c, std::optional<QChar> k = std::nullopt)
    {
        return PaneMenuItem{Kind::command, std::move(c), k};
    }
    static PaneMenuItem makeSeparator() { return PaneMenuItem{}; }
    bool isSeparator() const { return kind == Kind::separator; }
};

// The command set of the pane in front. Absent fields mean the pane does not offer that command.
struct PaneCommands {
    std::optional<PaneCommand> newItem;
    std::optional<PaneCommand> newFolder;
    std::optional<PaneCommand> copyItems;
    std::optional<PaneCommand> paste;
    std::optional<PaneCommand> moveHere;
    std::optional<PaneCommand> upload;
    std::optional<PaneCommand> download;
    std::optional<PaneCommand> quickLook;
    std::vector<PaneCommand> shareLinks;
    std::optional<PaneCommand> getInfo;
    std::optional<PaneCommand> hide;
    std::optional<PaneCommand> unhide;
    std::optional<PaneCommand> delete_; // "delete", a C++ keyword
    std::optional<PaneCommand> refresh;
    std::optional<PaneCommand> reveal;
    std::optional<QString> objectMenuTitle;
    std::optional<PaneCommand> newObject;
    std::optional<PaneCommand> editObject;
    std::optional<PaneCommand> deleteObject;
    std::optional<PaneCommand> replicate;
    std::optional<PaneCommand> scanBucket;
    std::optional<PaneCommand> cleanUp;
    std::optional<PaneCommand> scanAll;
    std::optional<PaneCommand> checkProgress;
    std::optional<PaneCommand> checkAll;
    std::optional<PaneCommand> pauseResume;
    std::optional<PaneCommand> removeJob;
    std::optional<PaneCommand> finishMigration;
    std::optional<PaneToggle> allVersions;
    std::optional<PaneCommand> find;

    // The ordered items of the Account menu's object section.
    std::vector<PaneMenuItem> objectMenuItems() const;
};

class QWidget;

// Widgets of a pane's own that sit in its window's toolbar while the pane is in front: one at the centre, one at
// the end. The pane keeps them (and deletes them); the toolbar only borrows them.
struct PaneToolbarWidgets {
    QWidget* principal = nullptr;
    QWidget* trailing = nullptr;
};

// Implemented by a pane widget that publishes its commands to its window (the focused value). The pane calls
// paneCommandsChanged() whenever its selection or state changes what it offers; the window then reads
// paneCommands() again.
class PaneCommandsSource {
public:
    virtual ~PaneCommandsSource();
    virtual std::optional<PaneCommands> paneCommands() const = 0;
    // The file browser and the search results put the shared pane toolbar into their window.
    virtual bool showsPaneToolbar() const { return false; }
    // Whether any transfer waits or runs (the toolbar's transfers button symbol follows it).
    virtual bool transfersActive() const { return false; }
    virtual PaneToolbarWidgets toolbarWidgets() const { return {}; }

protected:
    void paneCommandsChanged();

private:
    friend class PaneCommandsHost;
    std::function<void()> m_notify;
};

// The window's focused value: the command set of the pane in front, or none. The menus and the toolbar of a
// window read only this.
class PaneCommandsHost : public QObject {
    Q_OBJECT
public:
    explicit PaneCommandsHost(QObject* parent = nullptr);
    ~PaneCommandsHost() override;

    // The pane now in front; `pane` is the widget that implements `source` (its lifetime bounds the source).
    void setSource(QObject* pane, PaneCommandsSource* source);
    void clearSource();

    std::optional<PaneCommands> current() const;
    bool showsPaneToolbar() const;
    bool transfersActive() const;
    PaneToolbarWidgets toolbarWidgets() const;

Q_SIGNALS:
    void changed();

private:
    QPointer<QObject> m_pane;
    PaneCommandsSource* m_source = nullptr;
    QMetaObject::Connection m_destroyed;
};
