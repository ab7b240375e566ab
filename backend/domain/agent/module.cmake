# Agents: front matter of agent files is YAML; the built-in prompt files are compiled in,
# so the backend finds them from any working folder.
find_package(yaml-cpp REQUIRED)
target_link_libraries(velmora_domain PUBLIC yaml-cpp)

set(VELMORA_PROMPT_DIR ${CMAKE_CURRENT_LIST_DIR}/prompts)
file(GLOB VELMORA_PROMPT_FILES CONFIGURE_DEPENDS ${VELMORA_PROMPT_DIR}/*.txt)
set(VELMORA_PROMPTS_CPP ${CMAKE_BINARY_DIR}/generated/agent_prompts.cpp)
add_custom_command(
  OUTPUT ${VELMORA_PROMPTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DPROMPT_DIR=${VELMORA_PROMPT_DIR} -DOUT=${VELMORA_PROMPTS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_prompts.cmake
  DEPENDS ${VELMORA_PROMPT_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_prompts.cmake
  COMMENT "Embedding agent prompts"
  VERBATIM)
target_sources(velmora_domain PRIVATE ${VELMORA_PROMPTS_CPP})
