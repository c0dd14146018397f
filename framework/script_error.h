// The errors that the framework raises to a page's script, and the conversion
// error of script values.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace FB {

// A failure whose text the page sees as the exception of its script call.
class script_error : public std::exception {
public:
    explicit script_error(std::string error) : m_error(std::move(error)) {}
    const char* what() const noexcept override { return m_error.c_str(); }

protected:
    std::string m_error;
};

// The arguments of a call did not fit the member: too many, too few, or a
// value that does not convert to its parameter.
class invalid_arguments : public script_error {
public:
    invalid_arguments() : script_error("Invalid Arguments") {}
    explicit invalid_arguments(std::string error) : script_error(std::move(error)) {}
};

// A method or property name that the object does not have.
class invalid_member : public script_error {
public:
    explicit invalid_member(const std::string& name)
        : script_error("The specified member does not exist: " + name) {}
};

// A call on an object that has been invalidated.
class object_invalidated : public script_error {
public:
    object_invalidated() : script_error("This object is no longer valid") {}
};

// A script value that does not convert to the wanted type. The text is the
// one of the standard bad cast; the two type names say what failed.
class bad_variant_cast : public std::bad_cast {
public:
    bad_variant_cast(std::string from, std::string to)
        : m_from(std::move(from)), m_to(std::move(to)) {}
    const char* what() const noexcept override { return "bad cast"; }
    const std::string& from() const noexcept { return m_from; }
    const std::string& to() const noexcept { return m_to; }

private:
    std::string m_from;
    std::string m_to;
};

} // namespace FB
