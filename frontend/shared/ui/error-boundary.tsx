"use client";
// Keeps a failing part of the page from taking the whole window with it: the part is replaced
// by the fallback, which can start it afresh. A change of `resetKey` (the route) does so too.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  resetKey?: unknown;
  fallback(reset: () => void): ReactNode;
  children: ReactNode;
}

interface State {
  failed: boolean;
  key: unknown;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey === state.key ? null : { failed: false, key: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("View failed:", error, info.componentStack);
  }

  reset = () => this.setState({ failed: false });

  render() {
    return this.state.failed ? this.props.fallback(this.reset) : this.props.children;
  }
}
