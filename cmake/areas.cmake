# The areas of the source tree, lowest first. An area may depend only on areas
# listed before it; quorvel_area() refuses anything else at configure time and
# scripts/check-includes refuses an #include outside an area's declared
# dependencies.
set(QUORVEL_AREAS
  platform common config db settings auth pec teams routing public_portal
  indicators funding pbf sia booking vaccination timesheet realtime patient
  analytics loads assistant messaging setup update web entry)

# quorvel_area(<area> [DEPENDS <areas>...] [LIBS <targets>...]): the static
# library quorvel_<area> from every source under src/<area>/. Sources are
# globbed so a new module needs no build edit. The declared dependencies are
# written to <build>/area-deps/<area> for scripts/check-includes.
function(quorvel_area name)
  cmake_parse_arguments(A "" "" "DEPENDS;LIBS" ${ARGN})
  list(FIND QUORVEL_AREAS ${name} _own)
  if(_own EQUAL -1)
    message(FATAL_ERROR "Area '${name}' is not in QUORVEL_AREAS (cmake/areas.cmake)")
  endif()
  set(_targets "")
  foreach(_dep IN LISTS A_DEPENDS)
    list(FIND QUORVEL_AREAS ${_dep} _pos)
    if(_pos EQUAL -1)
      message(FATAL_ERROR "Area '${name}' depends on unknown area '${_dep}'")
    endif()
    if(NOT _pos LESS _own)
      message(FATAL_ERROR "Area '${name}' may not depend on '${_dep}': it comes later in QUORVEL_AREAS")
    endif()
    list(APPEND _targets quorvel_${_dep})
  endforeach()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    # An area whose modules have not landed yet still gives a target to link.
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(quorvel_${name} STATIC ${_srcs})
  target_include_directories(quorvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quorvel_${name} PRIVATE ${QUORVEL_WARNINGS})
  target_link_libraries(quorvel_${name} PUBLIC ${_targets} ${A_LIBS})
  file(WRITE ${CMAKE_BINARY_DIR}/area-deps/${name} "${A_DEPENDS}\n")
endfunction()

# Every area's source folder, in order.
function(quorvel_add_areas)
  foreach(_area IN LISTS QUORVEL_AREAS)
    add_subdirectory(${PROJECT_SOURCE_DIR}/src/${_area} ${CMAKE_BINARY_DIR}/src/${_area})
  endforeach()
endfunction()

# Names whose presence in a test source marks it as a PostgreSQL test (the
# fixtures and helpers that start or reach the throwaway server).
set(QUORVEL_PG_MARKER_LIST
  EngineWorld
  RosterWorld
  AnalyticsWorld
  MessagingWorld
  SurveyWorld
  PatientWorld
  PbfWebWorld
  AssistantDb
  LoadClients
  RunnerClients
  TempDatabase
  pg_uri
  pg_exec
  pg_params
  OwnDatabase
  PecDatabase
  AuthDatabase
  EquipesDb
  FundingDb
  EsusConexaoDb
  WebDatabase
  ServedWebApp
  WebInstall
  PortalDb
  RealtimeDb
  ddl_probe
  QUORVEL_TEST_PG_URI
  PasswordServer
)
list(JOIN QUORVEL_PG_MARKER_LIST "|" QUORVEL_PG_MARKERS)

# quorvel_test_suite(<area>): one gtest executable per test area folder,
# linked against the area's library. Files that talk to PostgreSQL (they use
# the throwaway-server helpers of tests/support) go into a second executable
# whose tests carry the ctest label `pg`, so `ctest -LE pg` runs without a server.
function(quorvel_test_suite area)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${area})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  set(_pg "")
  set(_plain "")
  foreach(_src IN LISTS _srcs)
    file(READ ${_src} _text)
    string(REGEX MATCH "${QUORVEL_PG_MARKERS}" _hit "${_text}")
    if(_hit)
      list(APPEND _pg ${_src})
    else()
      list(APPEND _plain ${_src})
    endif()
  endforeach()
  foreach(_kind plain pg)
    if(NOT _${_kind})
      continue()
    endif()
    if(_kind STREQUAL "pg")
      set(_name ${area}_pg_tests)
      set(_labels "pg")
    else()
      set(_name ${area}_tests)
      set(_labels "unit")
    endif()
    add_executable(${_name} ${_${_kind}})
    set_target_properties(${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_options(${_name} PRIVATE ${QUORVEL_WARNINGS})
    target_link_libraries(${_name} PRIVATE quorvel_${area} quorvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${_name} PRIVATE
      QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUORVEL_BIN_DIR="${QUORVEL_BIN_DIR}")
    add_dependencies(${_name} quorvel_roles)
    gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${_labels})
  endforeach()
endfunction()

# quorvel_bench(<name> <source>): a Google Benchmark program under bench/.
function(quorvel_bench name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_compile_options(${name} PRIVATE ${QUORVEL_WARNINGS})
endfunction()
