import sys, re
root = sys.argv[1]
def edit(path, fn):
    p = root + "/" + path
    s = open(p).read()
    t = fn(s)
    if t == s: raise SystemExit("no change: " + path)
    open(p, "w").write(t)

def app(s):
    s = s.replace('#include "domain/tool/truncation.hpp"\n', '#include "domain/tool/truncation.hpp"\n#include "domain/mcp/mcp_manager.hpp"\n#include "host/mcp_servers.hpp"\n', 1)
    s = s.replace('#include <boost/asio/experimental/awaitable_operators.hpp>\n', '#include <boost/asio/co_spawn.hpp>\n#include <boost/asio/experimental/awaitable_operators.hpp>\n', 1)
    s = s.replace("""    st.tools = tools;
  }
""", """    st.tools = tools;
  }

  // The MCP servers: their tools follow the connected set. They connect in the background once
  // the routes are up (below), so that a slow server never holds start-up.
  {
    auto project = mcp_project_folder(st.settings->project_dir);
    st.mcp = std::make_shared<McpManager>(mcp_configuration_from_connector_state(project), project);
    std::weak_ptr<ToolRegistry> weak_tools = st.tools;
    std::weak_ptr<McpManager> weak_mcp = st.mcp;
    st.mcp->set_tools_changed([weak_tools, weak_mcp] {
      auto registry = weak_tools.lock();
      auto manager = weak_mcp.lock();
      if (!registry || !manager) return;
      std::size_t n = sync_mcp_tools(*registry, manager->tools());
      if (n > 0) log::get("main")->info("MCP integration enabled ({} tools)", n);
    });
  }
""", 1)
    s = s.replace("""  register_routes();
}
""", """  register_routes();

  // The MCP connections, one server after another, while requests are served.
  asio::co_spawn(st.executor, st.mcp->startup(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::get("main")->error("MCP start-up failed: {}", ex.what());
    }
  });
}
""", 1)
    s = s.replace("""  // 2. The full-text index: watchers, passes and databases.""", """  // 2. The MCP servers: every connection closed (a start-up still connecting stops).
  try {
    if (st.mcp) co_await st.mcp->shutdown();
  } catch (const std::exception& e) {
    logger->error("Shutdown: closing the MCP servers failed: {}", e.what());
  }

  // 3. The full-text index: watchers, passes and databases.""", 1)
    s = s.replace("""  // 3. The database engine, last""", """  // 4. The database engine, last""", 1)
    return s
edit("backend/host/application.cpp", app)

def router_cpp(s):
    s = s.replace('#include "api/router.hpp"\n', '#include "api/router.hpp"\n\n#include "api/mcp_routes.hpp"\n', 1)
    s = s.replace("""  register_fts_routes(r, s.index);
}""", """  register_fts_routes(r, s.index);
  register_mcp_routes(r, s.mcp, s.settings);
}""", 1)
    return s
edit("backend/api/router.cpp", router_cpp)

def services(s):
    s = s.replace("class StreamManager;\n", "class StreamManager;\nclass McpManager;\n", 1)
    s = s.replace("  std::shared_ptr<StreamManager> streams;\n", "  std::shared_ptr<StreamManager> streams;\n  std::shared_ptr<McpManager> mcp;  // the MCP servers (connecting in the background)\n", 1)
    return s
edit("backend/api/services.hpp", services)

def routes_hpp(s):
    s = re.sub(r"struct McpRouteServices \{.*?\};\n\n", "", s, flags=re.S)
    s = s.replace("void register_mcp_routes(http::Router& r, McpRouteServices services);",
                  "void register_mcp_routes(http::Router& r, std::shared_ptr<McpManager> manager,\n                         std::shared_ptr<Settings> settings);")
    s = s.replace("#include <functional>\n", "")
    return s
edit("backend/api/mcp_routes.hpp", routes_hpp)

def mcp_cpp(s):
    s = s.replace("""void register_mcp_routes(http::Router& r, McpRouteServices services) {
  auto s = std::make_shared<McpRouteServices>(std::move(services));
""", """void register_mcp_routes(http::Router& r, std::shared_ptr<McpManager> manager_ptr,
                         std::shared_ptr<Settings> settings_ptr) {
  struct Held {
    std::shared_ptr<McpManager> m;
    std::shared_ptr<Settings> st;
    std::shared_ptr<McpManager> manager() const { return m; }
    std::shared_ptr<Settings> settings() const { return st; }
  };
  auto s = std::make_shared<Held>(Held{std::move(manager_ptr), std::move(settings_ptr)});
""", 1)
    return s
edit("backend/api/mcp.cpp", mcp_cpp)
print("applied")
