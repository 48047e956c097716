# Precompiled headers for the heavy, stable third-party headers (the standard library, nlohmann/json, fmt, Qt,
# GoogleTest). Parsing them again in every file was a large part of a clean sanitizer build.
#
# Only headers from outside this project go in: a project header here would rebuild every file when it changes.
# A precompiled header can hide a missing #include; a build with -DFERROWIND_PCH=OFF checks that every file
# still includes what it uses.
#
# One header per kind of target: each library builds its own; the test programs of one kind reuse the header of
# the first program of that kind (REUSE_FROM), so ~120 test programs share three precompiled headers. Reuse
# needs the same compile options and definitions in every program of a kind, which the test helpers give them.
#
# On by default with Clang, whose precompiled header is read lazily: a file loads only the declarations it uses,
# so even a small file gains, and a file's compile takes about half the time. Off with GCC: its headers are
# 120-240 MB each and loaded whole, a few CPU seconds per file, so small files got slower. The application's
# Release build (scripts/run.sh, GCC) uses no precompiled header and so still checks that the application's
# files include what they use.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(FERROWIND_PCH_DEFAULT ON)
else()
  set(FERROWIND_PCH_DEFAULT OFF)
endif()
option(FERROWIND_PCH "Precompile heavy third-party headers" ${FERROWIND_PCH_DEFAULT})

if(FERROWIND_PCH)
  # CMake asks for -Winvalid-pch: a header GCC cannot use is reported and parsed as text. Reported, not fatal
  # under -Werror: the build stays correct, only slower.
  add_compile_options(-Wno-error=invalid-pch)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without a timestamp in the header, ccache can store and reuse both the header and the files built on it;
    # cmake/ccache-pch-launcher.sh gives ccache the rest of what it needs, whoever runs the build.
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
      set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/ccache-pch-launcher.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endif()
endif()

set(FERROWIND_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
  <exception> <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <stdexcept>
  <stop_token> <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>)
set(FERROWIND_PCH_LIBS <nlohmann/json.hpp> <fmt/format.h>)
set(FERROWIND_PCH_QT
  <QObject> <QString> <QStringList> <QList> <QSet> <QHash> <QMap> <QPointer> <QVariant> <QByteArray>
  <QDateTime> <QTimeZone> <QTimer> <QElapsedTimer> <QLocale> <QUrl> <QUuid> <QFile> <QFileInfo> <QDir>
  <QMetaObject> <QCoreApplication> <QJsonObject> <QJsonArray> <QJsonDocument> <QRegularExpression>
  <QAbstractTableModel> <QItemSelectionModel> <QMimeData>
  <QGuiApplication> <QPainter> <QPainterPath> <QKeyEvent> <QMouseEvent> <QIcon> <QClipboard> <QFontDatabase>
  <QAction> <QDesktopServices> <QScreen>
  <QApplication> <QWidget> <QFrame> <QLabel> <QVBoxLayout> <QHBoxLayout> <QFormLayout> <QPushButton>
  <QToolButton> <QCheckBox> <QRadioButton> <QButtonGroup> <QComboBox> <QLineEdit> <QPlainTextEdit>
  <QProgressBar> <QDialog> <QMessageBox> <QScrollArea> <QScrollBar> <QMenu> <QToolBar> <QStackedWidget>
  <QHeaderView> <QTableView> <QStyledItemDelegate> <QSplitter>)
set(FERROWIND_PCH_QTTEST <QtTest/QTest> <QSignalSpy> <QTemporaryDir> <QAbstractItemModelTester>)
set(FERROWIND_PCH_GTEST <gtest/gtest.h>)

# ferrowind_pch(<target> <headers...>): a library's own precompiled header.
function(ferrowind_pch target)
  if(FERROWIND_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# ferrowind_shared_pch(<target> <kind> <headers...>): the first target of <kind> builds the header, the others
# reuse it.
function(ferrowind_shared_pch target kind)
  if(NOT FERROWIND_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY FERROWIND_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    set_property(GLOBAL PROPERTY FERROWIND_PCH_OWNER_${kind} ${target})
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()
