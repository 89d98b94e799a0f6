// `Greeting`, the node kind of the test plugins: pushes "hello, NAME" for every NAME.
#pragma once

#include <string>

#include <zelk/zelk-lib.h>

namespace zelk_test_plugin {

class Greeting : public zelk::NodeDef {
 public:
  Greeting() : NodeDef("Greeting") {
    *this << zelk::Terminal::in("NAME", "whom to greet").def(zelk::data(std::string("world")));
    *this >> zelk::Terminal::out("OUTPUT", "the greeting");
  }
  bool operator()(std::size_t count, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    std::string const name = in["NAME"].at(count).as<std::string>();
    out["OUTPUT"].push(zelk::data("hello, " + name));
    return true;
  }
};

}  // namespace zelk_test_plugin
