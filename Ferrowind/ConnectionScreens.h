#pragma once

#include "Ferrowind/AppContext.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;

// The layout the detail column uses for its screens without a pane: a symbol and title, a description and
// optional buttons, centred.
class ContentUnavailableView : public QWidget {
    Q_OBJECT
public:
    struct Button {
        QString title;
        bool enabled = true;
        std::function<void()> action;
    };

    ContentUnavailableView(const QString& title, const QString& symbol, const QString& description,
                           std::vector<Button> buttons = {}, const QString& explanation = {},
                           QWidget* parent = nullptr);

    QString title() const;
    QString description() const;
    QString explanation() const; // the second, smaller paragraph, when any
    QStringList buttonTitles() const;
    QPushButton* button(const QString& title) const;
};

namespace ConnectionScreens {

struct Title {
    QString text;
    QString symbol;
};

Title failureTitle(ConnectionFailure::Kind kind);
// The explanation under the failure's message, naming the last attempted key's stored label; none without one.
std::optional<QString> failureExplanation(ConnectionFailure::Kind kind, const std::optional<QString>& lastLabel,
                                          int storedKeyCount);
bool offersTryAgain(ConnectionFailure::Kind kind, bool hasLastAttempted);

QWidget* makeFailureScreen(const ConnectionFailure& failure, const std::optional<QString>& lastLabel,
                           int storedKeyCount, bool isConnecting, std::function<void()> tryAgain,
                           std::function<void()> addKey);
QWidget* makeNoKeyScreen(std::function<void()> addKey);
QWidget* makeNotConnectedScreen(std::function<void()> addKey);
QWidget* makeConnectingScreen();
QWidget* makeSelectBucketScreen();

} // namespace ConnectionScreens
