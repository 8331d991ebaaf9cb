# The Java bridge beside MirelApi from C++: submit calls and onSubscribeData
# callbacks per second (scripts/bench.sh runs it in the suite).
if(TARGET MirelApiJNI AND TARGET MirelApiJava)
  include(UseJava)
  add_jar(mirel_jni_bench_java SOURCES ${CMAKE_CURRENT_LIST_DIR}/JniBench.java INCLUDE_JARS MirelApiJava
    OUTPUT_NAME mirel-jni-bench)
  get_target_property(mirel_jni_bench_jar mirel_jni_bench_java JAR_FILE)
  add_executable(mirel_jni_bench ${CMAKE_CURRENT_LIST_DIR}/mirel_jni_bench.cpp)
  target_link_libraries(mirel_jni_bench PRIVATE MirelApi Threads::Threads)
  target_include_directories(mirel_jni_bench PRIVATE ${PROJECT_SOURCE_DIR}/examples/consumer)
  target_compile_definitions(mirel_jni_bench PRIVATE
    MIREL_JAVA="${MIREL_JAVA_EXECUTABLE}"
    MIREL_JNI_DIR="$<TARGET_FILE_DIR:MirelApiJNI>"
    MIREL_JAVA_CLASSPATH="${MIREL_JAVA_JAR}:${mirel_jni_bench_jar}"
    MIREL_LIBRARY_DIR="$<TARGET_FILE_DIR:MirelApi>")
  add_dependencies(mirel_jni_bench mirel_jni_bench_java MirelApiJNI)
endif()
