#pragma once

#include <QString>
#include <QUrl>

// The application's own web pages. The feedback endpoint lives on the help page's host.
inline const QUrl kHelpPageURL{QStringLiteral("https://www.plovan.com/ferrowind/help/")};
inline const QUrl kWhichKeyHelpURL{QStringLiteral("https://www.plovan.com/ferrowind/help/getting-started#which-key")};
inline const QUrl kFeedbackEndpointURL = kHelpPageURL.resolved(QUrl(QStringLiteral("/review.php")));

// Backblaze's home page, where an account is opened (its application-keys page is AddKeyView's).
inline const QUrl kSignUpPageURL{QStringLiteral("https://www.backblaze.com")};
