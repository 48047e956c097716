#pragma once

#include "Nuvelo/files/B2FileVersion.h"

#include <QList>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

// A listing's rows, kept in the pages that brought them: a page is stored whole and never moved again, so a long
// listing grows without copying or moving what it already holds. Rows are read by position. Copies share the
// pages (a copy costs one pointer per page), which stay unchanged once stored.
class BrowserRows {
public:
    using value_type = nuvelo::B2FileVersion;
    using size_type = qsizetype;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = nuvelo::B2FileVersion;
        using difference_type = qsizetype;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        const_iterator(const BrowserRows* rows, qsizetype at)
            : m_rows(rows)
            , m_at(at)
        {
        }
        reference operator*() const { return (*m_rows)[m_at]; }
        pointer operator->() const { return &(*m_rows)[m_at]; }
        reference operator[](difference_type n) const { return (*m_rows)[m_at + n]; }
        const_iterator& operator++() { ++m_at; return *this; }
        const_iterator operator++(int) { const_iterator was = *this; ++m_at; return was; }
        const_iterator& operator--() { --m_at; return *this; }
        const_iterator operator--(int) { const_iterator was = *this; --m_at; return was; }
        const_iterator& operator+=(difference_type n) { m_at += n; return *this; }
        const_iterator& operator-=(difference_type n) { m_at -= n; return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.m_at - b.m_at; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_at == b.m_at; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.m_at <=> b.m_at; }

    private:
        const BrowserRows* m_rows = nullptr;
        qsizetype m_at = 0;
    };
    using iterator = const_iterator;

    BrowserRows() = default;
    BrowserRows(std::vector<value_type> rows) { append(std::move(rows)); }
    BrowserRows(QList<value_type> rows)
    {
        std::vector<value_type> page;
        page.reserve(static_cast<std::size_t>(rows.size()));
        if (rows.isDetached()) {
            for (value_type& row : rows)
                page.push_back(std::move(row));
        } else {
            page.assign(rows.cbegin(), rows.cend());
        }
        append(std::move(page));
    }
    BrowserRows(std::initializer_list<value_type> rows)
        : BrowserRows(std::vector<value_type>(rows))
    {
    }

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    const value_type& operator[](qsizetype at) const
    {
        // The first page that ends after `at`.
        const auto page = static_cast<std::size_t>(std::upper_bound(m_ends.cbegin(), m_ends.cend(), at) - m_ends.cbegin());
        const qsizetype start = page == 0 ? 0 : m_ends[page - 1];
        return (*m_pages[page])[static_cast<std::size_t>(at - start)];
    }
    const value_type& at(qsizetype at) const { return (*this)[at]; }
    const value_type& front() const { return m_pages.front()->front(); }
    const value_type& back() const { return m_pages.back()->back(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, m_size}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    // Stores the page whole after the rows already held.
    void append(std::vector<value_type> page)
    {
        if (page.empty())
            return;
        m_size += static_cast<qsizetype>(page.size());
        m_pages.push_back(std::make_shared<const std::vector<value_type>>(std::move(page)));
        m_ends.push_back(m_size);
    }

    QList<value_type> toList() const { return QList<value_type>(begin(), end()); }
    // Both hold the very same stored first page (one is a copy of the other, or of the same listing).
    bool sharesRowsWith(const BrowserRows& other) const
    {
        return !m_pages.empty() && !other.m_pages.empty() && m_pages.front() == other.m_pages.front();
    }

    friend bool operator==(const BrowserRows& a, const BrowserRows& b)
    {
        if (a.m_size != b.m_size)
            return false;
        if (a.m_pages == b.m_pages)
            return true;
        return std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::vector<std::shared_ptr<const std::vector<value_type>>> m_pages;
    std::vector<qsizetype> m_ends; // the position after each page's last row
    qsizetype m_size = 0;
};
