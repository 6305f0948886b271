corvane_bench(oskel_page_store_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oskel/page_store_bench.cpp DEPS oskel)
corvane_bench(oskel_btree_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oskel/btree_bench.cpp DEPS oskel)
