// Exceptions and small helpers shared by every part of the library.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace klv {

// Base of every error the library raises. what() is the error's fixed English message.
class Exception : public std::exception {
public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string value) { FMessage = std::move(value); }

private:
  std::string FMessage;
};

// A value could not be converted (text to number, one options class to another).
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// An index or policy of a list was violated.
class EListError : public Exception {
public:
  using Exception::Exception;
};

// A file could not be opened.
class EFOpenError : public Exception {
public:
  using Exception::Exception;
};

// An argument was outside what the operation accepts.
class EArgumentException : public Exception {
public:
  using Exception::Exception;
};

// The class name of an object's dynamic type without its namespace ("TklvTimer").
std::string ClassNameOf(const std::type_info& type);

} // namespace klv
