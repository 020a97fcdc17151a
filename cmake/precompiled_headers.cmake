# Precompiled headers. Nearly every file includes the same Qt, QCoro and standard headers, and
# parsing them took about half of each compile. Two headers are precompiled once per build, each
# by a target of its own that builds nothing else: one of Qt Core, QCoro and the standard library,
# one with Qt Gui and Widgets on top. Every other target reuses the one that fits it
# (qel_reuse_precompiled_headers below), so a test of one file pays for no header of its own.
#
# GCC takes a precompiled header only when the macros its headers test are defined alike; Qt's
# headers test QT_NO_KEYWORDS, so only targets that define it reuse one, and none built with
# -pthread. -Winvalid-pch makes any
# other mismatch a warning, and the build has none.
#
# Off by default: GCC maps the whole header in for each file (185 MB, 240 MB with the widgets),
# and on our build machines, virtual ones where a page fault is dear, that costs 4-6 s of CPU per
# file, about what it saves in parsing: measured over random files, the build took as much CPU with
# it as without, and empty files paid the full price. The two headers are also built first, before
# anything else can start.

option(QEL_PRECOMPILED_HEADERS "Precompile the Qt, QCoro and standard headers most files include" OFF)

# The packages found in the folders below stay visible here, where the targets' flags are checked.
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)

set(QEL_PCH_CORE_HEADERS
  <algorithm> <chrono> <cmath> <exception> <functional> <memory> <optional> <stdexcept> <utility>
  <variant> <vector>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QFuture>
  <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue> <QList> <QMap> <QObject>
  <QPointer> <QPromise> <QRegularExpression> <QSet> <QString> <QStringList> <QTemporaryDir>
  <QTimer> <QUrl> <QVariant>
  <QCoro/QCoroFuture> <QCoro/QCoroTask>)
set(QEL_PCH_WIDGETS_HEADERS
  <QAbstractListModel> <QApplication> <QClipboard> <QColor> <QHBoxLayout> <QImage> <QKeyEvent>
  <QLabel> <QLineEdit> <QListView> <QMouseEvent> <QPainter> <QPainterPath> <QPixmap>
  <QPlainTextEdit> <QPushButton> <QScrollArea> <QStackedWidget> <QStyledItemDelegate> <QVBoxLayout>
  <QWidget>)

if(QEL_PRECOMPILED_HEADERS)
  add_compile_options(-Winvalid-pch)
  if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ccache hashes the preprocessed text; GCC marks where the precompiled header goes only with this.
    add_compile_options(-fpch-preprocess)
  endif()

  # A target that only precompiles HEADERS, with the include folders of LIBS.
  function(qel_pch_owner name)
    cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
    set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled header of its target.\n")
    add_library(${name} OBJECT ${source})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    target_compile_definitions(${name} PRIVATE QT_NO_KEYWORDS)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
    target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  endfunction()

  qel_pch_owner(qel_pch_core LIBS Qt6::Core QCoro6::Core HEADERS ${QEL_PCH_CORE_HEADERS})
  qel_pch_owner(qel_pch_widgets LIBS Qt6::Widgets QCoro6::Core
    HEADERS ${QEL_PCH_CORE_HEADERS} ${QEL_PCH_WIDGETS_HEADERS})
endif()

# Collects into <out> the targets <target> takes usage requirements from, itself included.
function(qel_usage_closure out target)
  set(seen ${target})
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  while(queue)
    list(POP_FRONT queue dep)
    if(NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    get_target_property(aliased ${dep} ALIASED_TARGET)
    if(aliased)
      set(dep ${aliased})
    endif()
    list(APPEND seen ${dep})
    get_target_property(more ${dep} INTERFACE_LINK_LIBRARIES)
    if(more)
      # A static library's private dependencies come as $<LINK_ONLY:...>: linked, not compiled with.
      list(FILTER more EXCLUDE REGEX "^\\$<")
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Loading a precompiled header costs seconds of mapping it in; the moc file that collects a
# target's header mocs is empty where no header of the target declares a Q_OBJECT, as in most
# tests (their .moc is included by the test's own source), and then goes without it.
function(qel_skip_pch_in_empty_moc_file target)
  get_target_property(automoc ${target} AUTOMOC)
  if(NOT automoc)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source ${sources})
    # AUTOMOC also reads the header beside each source file.
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
    string(REGEX REPLACE "\\.(cpp|cc|cxx)$" ".h" header ${source})
    if(header MATCHES "\\.h$" AND EXISTS ${header})
      file(STRINGS ${header} moc_macros REGEX "Q_(OBJECT|GADGET|NAMESPACE)")
      if(moc_macros)
        return()
      endif()
    endif()
  endforeach()
  get_target_property(binary_dir ${target} BINARY_DIR)
  set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp
    DIRECTORY ${source_dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# Gives every C++ target below <dir> that defines QT_NO_KEYWORDS the precompiled header that fits it:
# the one with the widgets where it compiles against Qt Widgets, the core one where against Qt Core.
function(qel_reuse_precompiled_headers dir)
  if(NOT QEL_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$" OR own OR reused
       OR target MATCHES "^qel_pch_")
      continue()
    endif()
    qel_usage_closure(closure ${target})
    set(keywords OFF)
    set(threads OFF)
    foreach(t ${closure})
      get_target_property(defs ${t} INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(options ${t} INTERFACE_COMPILE_OPTIONS)
      if(t STREQUAL target)
        get_target_property(defs ${t} COMPILE_DEFINITIONS)
        get_target_property(options ${t} COMPILE_OPTIONS)
      endif()
      if(defs AND "QT_NO_KEYWORDS" IN_LIST defs)
        set(keywords ON)
      endif()
      # -pthread (GStreamer's flags bring it) defines _REENTRANT, which the standard headers test.
      if(options AND "-pthread" IN_LIST options)
        set(threads ON)
      endif()
    endforeach()
    if(NOT keywords OR threads)
      continue()
    endif()
    if("Qt6::Widgets" IN_LIST closure)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM qel_pch_widgets)
    elseif("Qt6::Core" IN_LIST closure)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM qel_pch_core)
    else()
      continue()
    endif()
    qel_skip_pch_in_empty_moc_file(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    qel_reuse_precompiled_headers(${subdir})
  endforeach()
endfunction()
